/*
 * Creates, fills and syncs temporary files, carrying the first error through to the end so that
 * the descriptor is still closed.
 */
#include "base/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace skelmir::base {

Result<TempFile> CreateTempFile(std::string_view dir, std::string_view prefix) {
  std::string tmpl = JoinPath(dir, std::string(prefix) + "XXXXXX");
  // mkostemp writes into its argument, so it gets a mutable copy with a final NUL, while tmpl
  // keeps the X characters for the error text.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create", tmpl, errno));
  return TempFile{UniqueFd(fd), std::string(name.data())};
}

Status WriteSyncClose(UniqueFd fd, std::string_view path, std::string_view data, mode_t mode) {
  Status result = Ok();
  if (fchmod(fd.get(), mode) != 0) result = Fail(ErrnoError("chmod", path, errno));
  size_t done = 0;
  while (result && done < data.size()) {
    ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(ErrnoError("write", path, errno));
      break;
    }
    // A write may take fewer bytes than offered: after 4 of 10, the next call starts at offset 4.
    done += static_cast<size_t>(n);
  }
  if (result && fsync(fd.get()) != 0) result = Fail(ErrnoError("sync", path, errno));
  Status closed = fd.Close(path);
  if (result && !closed) result = closed;
  return result;
}

TempFileRemover::~TempFileRemover() {
  if (armed_) unlink(path_.c_str());
}

}  // namespace skelmir::base
