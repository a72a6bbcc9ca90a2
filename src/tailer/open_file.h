// Opening tailed files and finding a rotated file by its identity.
// Thread-safe (touches only the file system).
#ifndef SKELMIR_TAILER_OPEN_FILE_H_
#define SKELMIR_TAILER_OPEN_FILE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace skelmir::tailer {

struct OpenFile {
  base::UniqueFd fd;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Opens `path` read-only without following a final symbolic link. Anything
// that is not a regular file is refused before it is opened ("collector
// source must be a regular file"), so a named pipe never blocks the reader.
// A missing path Is base::ErrNotExist; a symbolic link gives the opening
// error; a zero device or inode gives "collector file identity is
// unavailable".
base::Result<OpenFile> OpenRegular(const std::string& path);

// The regular file in `dir` whose device and inode are the given ones,
// opened; nothing when no entry matches or the directory does not exist.
// Symbolic links, directories and other non-regular entries are passed over
// without being opened. Errors: "collector directory exceeds safe entry
// limit" beyond 4096 entries, or the listing failure.
base::Result<std::optional<OpenFile>> FindIdentity(const std::string& dir, uint64_t device,
                                                   uint64_t inode);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_OPEN_FILE_H_
