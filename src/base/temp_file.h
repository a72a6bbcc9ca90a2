// Temporary files written before an atomic rename: a new file with a unique
// name in a given directory, filled, flushed and closed in one call.
//
//   Result<TempFile> tmp = CreateTempFile(dir, ".batch-");
//   Status s = WriteSyncClose(std::move(tmp->fd), tmp->path, bytes, 0600);
//
// The caller owns the name: it renames it into place or removes it. Thread-
// safe (touches only the file system).
#ifndef SKELMIR_BASE_TEMP_FILE_H_
#define SKELMIR_BASE_TEMP_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace skelmir::base {

struct TempFile {
  UniqueFd fd;
  std::string path;
};

// Creates `<dir>/<prefix><6 random characters>` exclusively (mkostemp with
// O_CLOEXEC). Errors read "create <template>: <errno text>".
Result<TempFile> CreateTempFile(std::string_view dir, std::string_view prefix);

// Sets the mode, writes all of `data`, fsyncs and closes. The descriptor is
// closed in every case; the first failure is returned.
Status WriteSyncClose(UniqueFd fd, std::string_view path, std::string_view data, mode_t mode);

// Removes `path` on destruction unless Release() was called: the clean-up
// of a temporary name on every early return.
class TempFileRemover {
 public:
  explicit TempFileRemover(std::string path) : path_(std::move(path)) {}
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;
  ~TempFileRemover();
  void Release() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_TEMP_FILE_H_
