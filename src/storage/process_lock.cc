#include "storage/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/durable_mkdir.h"

namespace skelmir::storage {
namespace {

using base::Fail;

// What differs between the process lock and the server lock: the file name
// and the noun in the messages.
struct LockFile {
  const char* name;  // file name in the data directory
  const char* noun;  // "process lock" or "server lock"
};

base::Result<ProcessLock> acquire(std::string_view root, const LockFile& file, bool exclusive,
                                  base::Result<ProcessLock> (*make)(base::UniqueFd)) {
  const std::string noun = file.noun;
  if (!base::IsCleanAbsolute(root)) return Fail(noun + " root must be absolute and clean");
  if (!base::MkdirAllSyncParents(root, 0700)) return Fail("create " + noun + " root");
  auto root_stat = base::Lstat(root);
  if (!root_stat || !S_ISDIR(root_stat->st_mode) || (root_stat->st_mode & 077) != 0) {
    return Fail(noun + " root must be a private non-symlink directory");
  }
  const std::string path = base::JoinPath(root, file.name);
  auto fd = base::OpenNoFollow(path, O_RDWR | O_CREAT);
  if (!fd) return Fail("open " + noun);
  auto st = base::Fstat(fd->get(), path);
  if (!st || !S_ISREG(st->st_mode)) return Fail(noun + " must be a regular non-symlink file");
  if (st->st_nlink != 1) return Fail(noun + " must not have additional hard links");
  int rc;
  do {
    rc = ::flock(fd->get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(std::string(kDataDirectoryActive));
  if (::fchmod(fd->get(), 0600) != 0) {
    ::flock(fd->get(), LOCK_UN);
    return Fail("secure " + noun);
  }
  return make(std::move(*fd));
}

}  // namespace

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    // Replacing a held lock releases it; the file is closed either way and
    // a lock can never outlive its file, so there is nothing to report.
    (void)Close();
    file_ = std::move(other.file_);
  }
  return *this;
}

// As above: the kernel drops the lock with its file whatever the close says.
ProcessLock::~ProcessLock() { (void)Close(); }

base::Status ProcessLock::Close() {
  if (!file_.valid()) return base::Ok();
  int unlock_rc = ::flock(file_.get(), LOCK_UN);
  int unlock_errno = errno;
  auto closed = file_.Close();
  if (unlock_rc != 0) return Fail(base::ErrnoError("unlock", "process lock", unlock_errno));
  return closed;
}

base::Result<ProcessLock> AcquireProcessLock(std::string_view root, bool exclusive) {
  return acquire(
      root, LockFile{"process.lock", "process lock"}, exclusive,
      [](base::UniqueFd fd) -> base::Result<ProcessLock> { return ProcessLock(std::move(fd)); });
}

base::Result<ProcessLock> AcquireServerLock(std::string_view root) {
  return acquire(
      root, LockFile{"server.lock", "server lock"}, /*exclusive=*/true,
      [](base::UniqueFd fd) -> base::Result<ProcessLock> { return ProcessLock(std::move(fd)); });
}

}  // namespace skelmir::storage
