// Opening tailed files and finding a rotated file by its identity.
// Thread-safe (touches only the file system).
#ifndef SKELMIR_TAILER_OPEN_FILE_H_
#define SKELMIR_TAILER_OPEN_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentstate/cursor.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"

namespace skelmir::tailer {

// The rotation search and the listing of rotated files refuse directories
// of more than kMaxDirectoryEntries entries.
inline const base::Error ErrTooManyEntries =
    base::Error::New("collector directory exceeds safe entry limit");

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

// A hash of the first `bytes` (at most agentstate::kMaxFingerprintBytes)
// bytes of the open file, read without moving its position; nothing when
// the file holds fewer bytes. Cursors keep it, so it never changes: the
// first 8 bytes of the bytes' SHA-256, big-endian. Errors: the read failure.
base::Result<std::optional<uint64_t>> Fingerprint(int fd, int64_t bytes, const std::string& path);
// The same hash of bytes in memory.
uint64_t FingerprintOf(std::string_view bytes);
// The first `bytes` bytes of the open file (fewer when it is shorter), read
// without moving its position. Errors: the read failure.
base::Result<std::string> ReadHead(int fd, int64_t bytes, const std::string& path);

// A file beside the tailed one whose name says it is a rotated copy of it:
// for "access.log", "access.log.1", "access.log-20260102" or
// "access-2026-01-02T03-04-05.000.log", each possibly compressed
// ("access.log.2.gz").
struct RotatedSibling {
  std::string name;
  // The name without its compression suffix: a file and its compressed
  // copy share it.
  std::string uncompressed_name;
  bool compressed = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  base::Time mod_time;
  // Its last status change, in nanoseconds since the Unix epoch: a file
  // rewritten in place keeps its size and may be given its old time back,
  // never its old status change.
  int64_t change_ns = 0;
  // For "<base>.<n>" (numbered rotation, possibly compressed): n, which
  // grows with the file's age; otherwise -1.
  int64_t generation = -1;
};

// The rotated siblings of the file named `base` in `dir` (regular files only,
// never opened), in no particular order. A directory that does not exist
// has none. Errors: ErrTooManyEntries beyond 4096 entries, or the listing
// failure.
base::Result<std::vector<RotatedSibling>> ListRotatedSiblings(const std::string& dir,
                                                              std::string_view base);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_OPEN_FILE_H_
