#include "base/durable_mkdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"

namespace skelmir::base {

Result<bool> MkdirSyncParent(std::string_view path, mode_t mode) {
  const std::string dir(path);
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST) return false;
    return Fail(ErrnoError("mkdir", dir, errno));
  }
  auto fd = OpenNoFollow(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  auto st = Fstat(fd->get(), dir);
  if (!st) return Fail(st.error());
  // The umask may have removed bits the caller asked for; the corrected mode
  // is the directory's own metadata, synced with it.
  if ((st->st_mode & 07777) != mode) {
    if (::fchmod(fd->get(), mode) != 0) return Fail(ErrnoError("chmod", dir, errno));
    if (::fsync(fd->get()) != 0) return Fail(ErrnoError("fsync", dir, errno));
  }
  if (auto s = fd->Close(dir); !s) return Fail(s.error());
  if (auto s = FsyncDir(Dir(dir)); !s) return Fail(s.error());
  return true;
}

Status MkdirAllSyncParents(std::string_view path, mode_t mode) {
  const std::string clean = Clean(path);
  size_t pos = 0;
  while (pos < clean.size()) {
    size_t next = clean.find('/', pos + 1);
    if (next == std::string::npos) next = clean.size();
    pos = next;
    const std::string prefix = clean.substr(0, pos);
    if (prefix == "/" || prefix.empty()) continue;
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(ErrnoError("mkdir", prefix, ENOTDIR));
    }
    auto created = MkdirSyncParent(prefix, mode);
    if (!created) return Fail(created.error());
    // Lost a race with another creator: what is there now must be a
    // directory.
    if (!*created && (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return Fail(ErrnoError("mkdir", prefix, ENOTDIR));
    }
  }
  return Ok();
}

}  // namespace skelmir::base
