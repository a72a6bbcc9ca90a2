/*
 * Handles paths, descriptors, directories, whole-file reads and writes, and advisory locks on top
 * of POSIX calls. Files are opened through OpenNoFollow, and later checks use the resulting
 * descriptor where they can, so that they concern the file that was opened. Failed system calls go
 * through ErrnoError, which attaches a category that callers can test with Is. Writes sync the
 * file first and its directory afterwards, so that both data and name survive a crash.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"

namespace skelmir::base {

namespace {

bool IsSep(char c) { return c == '/'; }

// Text of an errno value, first letter lower-cased like the usual Unix
// tools and Go print it ("no such file or directory").
std::string ErrnoText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text != nullptr ? text : Sprintf("errno %d", err);
  // A second capital suggests an acronym, which keeps its case; "No such file" becomes "no such
  // file".
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

// Groups errno values under the sentinels that callers test for; null means no category, and the
// error then carries text only. The retry in WriteFileAtomic depends on EEXIST mapping to
// ErrExist.
const Error* CategoryOf(int err) {
  switch (err) {
    case ENOENT:
      return &ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return &ErrExist;
    case EACCES:
    case EPERM:
      return &ErrPermission;
    case ELOOP:
      return &ErrSymlink;
    case ENOTDIR:
      return &ErrNotDirectory;
    case EWOULDBLOCK:
      return &ErrWouldBlock;
    default:
      return nullptr;
  }
}

std::string Subject(std::string_view op, std::string_view path) {
  std::string s(op);
  if (!path.empty()) {
    s.push_back(' ');
    s.append(path);
  }
  return s;
}

// The category is attached for Is but not printed, so detail must already say what went wrong.
Error PathError(std::string_view path, const Error& category, std::string_view detail) {
  std::string msg(path);
  if (!msg.empty()) msg.append(": ");
  msg.append(detail);
  return Error::WithCause(std::move(msg), category);
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    // write may accept fewer bytes than offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status Fsync(int fd, std::string_view path) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return Fail(ErrnoError("sync", path, errno));
  }
  return Ok();
}

// A name for a temporary file beside `path`: "<dir>/.<base>.tmp-<pid>-<n>".
std::string TempNameFor(std::string_view path) {
  static std::atomic<uint64_t> counter{0};
  // Mixing a counter with the clock makes repeats unlikely, not impossible; WriteFileAtomic
  // creates the file with O_EXCL and picks another name on a clash.
  uint64_t n = counter.fetch_add(1) ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // rename cannot cross file systems, so the temporary file goes in the target's own directory.
  return JoinPath(Dir(path),
                  Sprintf(".%s.tmp-%d-%llu", Base(path).c_str(), static_cast<int>(::getpid()),
                          static_cast<unsigned long long>(n)));
}

}  // namespace

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string msg = Subject(op, path);
  msg.append(": ");
  msg.append(ErrnoText(err));
  if (const Error* category = CategoryOf(err)) return Error::WithCause(std::move(msg), *category);
  return Error::New(std::move(msg));
}

// ---- Lexical paths ----------------------------------------------------

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = IsSep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] may not be removed by ".."
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2]))) {
      r += 2;
      // Removes the last element: with "a/b" in out, "b" goes first and then its separator,
      // leaving "a". Nothing before dotdot is removed, which protects the root and any leading
      // "..".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !IsSep(out.back())) out.pop_back();
        if (out.size() > dotdot) out.pop_back();  // the separator before the element
      } else if (!rooted) {
        // A relative path with nothing left to remove keeps its "..": "../.." stays as it is,
        // while "/.." becomes "/".
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && !IsSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsCleanAbsolute(std::string_view path) {
  // Clean drops a trailing slash, so "/a/" is refused along with "/a//b" and "/a/../b".
  return !path.empty() && path[0] == '/' && Clean(path) == path;
}

std::string Dir(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1])) --i;
  // The slash stays in the part handed to Clean, so "/a" gives "/"; "a/b/" gives "a/b", and a bare
  // name gives ".".
  return Clean(path.substr(0, i));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

// Only the nine permission bits are shown: a regular file's 0100644 prints as "0644".
std::string FormatMode(mode_t mode) { return Sprintf("%04o", static_cast<unsigned>(mode & 0777)); }

// ---- Descriptors --------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // The result of close is dropped here; Close is the variant that reports it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return Ok();
  // Ownership is given up before closing, so a later reset cannot close the same number again
  // after it has been reused.
  int fd = release();
  // Linux releases the descriptor even when close fails: never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

Result<UniqueFd> OpenNoFollow(std::string_view path, int flags) {
  std::string p(path);
  for (;;) {
    // O_NOFOLLOW covers the last component only; symlinks in parent directories are still
    // followed. The mode 0600 matters only when flags include O_CREAT, and the umask may narrow
    // it.
    int fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    return Fail(ErrnoError("open", path, errno));
  }
}

Status SetFileModeNoFollow(std::string_view path, mode_t mode) {
  auto fd = OpenNoFollow(path, O_PATH);
  if (!fd) return Fail(fd.error());
  auto st = Fstat(fd->get(), path);
  if (!st) return Fail(st.error());
  // With O_PATH, O_NOFOLLOW opens the symlink itself instead of failing, so this check is what
  // refuses it.
  if (S_ISLNK(st->st_mode)) return Fail(Error::WithCause(std::string(path) + ": " + ErrSymlink.message(), ErrSymlink));
  if (!S_ISREG(st->st_mode)) return Fail(Error::WithCause(std::string(path) + ": " + ErrNotRegular.message(), ErrNotRegular));
  if ((st->st_mode & 07777) == mode) return Ok();
  // fchmod refuses O_PATH descriptors; the descriptor's /proc entry names
  // the same file and cannot be redirected.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd->get());
  if (::chmod(by_descriptor.c_str(), mode) != 0) return Fail(ErrnoError("chmod", path, errno));
  return Ok();
}

Result<struct stat> Fstat(int fd, std::string_view path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(std::string_view path) {
  struct stat st;
  std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return st;
}

Status RequirePrivateDir(const struct stat& st, std::string_view path) {
  // A symlink shows up here only if st came from a call that does not follow it, such as Lstat.
  if (S_ISLNK(st.st_mode)) return Fail(PathError(path, ErrSymlink, ErrSymlink.message()));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(PathError(path, ErrNotDirectory, ErrNotDirectory.message()));
  }
  // Any group or other permission fails: 0750 & 077 is 050.
  if ((st.st_mode & 077) != 0) {
    return Fail(PathError(
        path, ErrNotPrivate,
        Sprintf("mode %s %s", FormatMode(st.st_mode).c_str(), ErrNotPrivate.message().c_str())));
  }
  return Ok();
}

Status RequireRegular(const struct stat& st, std::string_view path) {
  if (S_ISLNK(st.st_mode)) return Fail(PathError(path, ErrSymlink, ErrSymlink.message()));
  if (!S_ISREG(st.st_mode)) return Fail(PathError(path, ErrNotRegular, ErrNotRegular.message()));
  return Ok();
}

// ---- Directories --------------------------------------------------------

Status MkdirAll(std::string_view path, mode_t mode) {
  std::string clean = Clean(path);
  size_t pos = 0;
  while (pos < clean.size()) {
    // Searching from pos + 1 steps past the current slash, so "/a/b" yields "/a" and then "/a/b",
    // parents before children.
    size_t next = clean.find('/', pos + 1);
    if (next == std::string::npos) next = clean.size();
    pos = next;
    std::string prefix = clean.substr(0, pos);
    if (prefix == "/" || prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // The umask may have removed bits the caller asked for.
      auto fd = OpenNoFollow(prefix, O_RDONLY | O_DIRECTORY);
      if (!fd) return Fail(fd.error());
      auto st = Fstat(fd->get(), prefix);
      if (!st) return Fail(st.error());
      // Only directories made by this call get the mode; existing ones are left as they are.
      if ((st->st_mode & 07777) != mode && ::fchmod(fd->get(), mode) != 0) {
        return Fail(ErrnoError("chmod", prefix, errno));
      }
      continue;
    }
    int err = errno;
    struct stat st;
    if (err == EEXIST || err == EISDIR) {
      // stat follows links, so a symlink to a directory is accepted. Anything else in the way is
      // reported as ENOTDIR, which callers see as ErrNotDirectory.
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(ErrnoError("mkdir", prefix, ENOTDIR));
    }
    // e.g. EACCES on an existing directory we may not write in.
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(ErrnoError("mkdir", prefix, err));
  }
  return Ok();
}

Status MakePrivateDir(std::string_view path) {
  // MkdirAll accepts an existing directory whatever its mode, so the check afterwards is what
  // refuses one with, say, 0755.
  if (auto s = MkdirAll(path, 0700); !s) return s;
  auto st = Lstat(path);
  if (!st) return Fail(st.error());
  return RequirePrivateDir(*st, path);
}

// Syncing the directory makes names created or renamed in it durable, which syncing the files
// alone does not ensure.
Status FsyncDir(std::string_view dir) {
  auto fd = OpenNoFollow(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  if (auto s = Fsync(fd->get(), dir); !s) return s;
  return fd->Close(dir);
}

// ---- Whole-file writes --------------------------------------------------

Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    temp = TempNameFor(path);
    auto opened = OpenNoFollow(temp, O_WRONLY | O_CREAT | O_EXCL);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    // Only a name clash is worth another try, and the 101st failed attempt is returned even then.
    if (!opened.error().Is(ErrExist) || attempt >= 100) return Fail(opened.error());
  }
  auto fail = [&](Error err) -> Status {
    fd.reset();
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError("chmod", temp, errno));
  if (auto s = WriteAll(fd.get(), data, temp); !s) return fail(s.error());
  // The sync must come before the rename: otherwise a crash could leave the target name on a file
  // whose data never reached the disk.
  if (auto s = Fsync(fd.get(), temp); !s) return fail(s.error());
  if (auto s = fd.Close(temp); !s) return fail(s.error());
  std::string target(path);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(ErrnoError("rename", temp + " " + target, errno));
  }
  // The new content is already in place here, so an error means that the rename may not survive a
  // crash, not that the old file is still there.
  return FsyncDir(Dir(path));
}

Status CreateSecretFile(std::string_view path, std::string_view data) {
  auto opened = OpenNoFollow(path, O_WRONLY | O_CREAT | O_EXCL);
  // An existing file makes the open fail, and this return skips the clean-up below, so that file
  // is not removed.
  if (!opened) return Fail(opened.error());
  UniqueFd fd = std::move(*opened);
  std::string p(path);
  auto fail = [&](Error err) -> Status {
    fd.reset();
    ::unlink(p.c_str());
    // Best effort: the caller needs the failure that got us here, and a
    // partial file that reappears after a crash is refused by O_EXCL anyway.
    (void)FsyncDir(Dir(path));
    return Fail(std::move(err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(ErrnoError("chmod", path, errno));
  if (auto s = WriteAll(fd.get(), data, path); !s) return fail(s.error());
  if (auto s = Fsync(fd.get(), path); !s) return fail(s.error());
  if (auto s = fd.Close(path); !s) return fail(s.error());
  // Unlike in WriteFileAtomic, a failed directory sync also leads to the new file being unlinked.
  if (auto s = FsyncDir(Dir(path)); !s) return fail(s.error());
  return Ok();
}

// ---- Bounded reads --------------------------------------------------------

Result<std::string> ReadBounded(int fd, size_t limit, std::string_view path) {
  // Reads up to one byte past the limit so that the caller can tell too long from just fitting:
  // with limit 10, a result of 11 bytes means too much input. SIZE_MAX is kept as is because
  // adding one would wrap to zero.
  const size_t want = limit == SIZE_MAX ? limit : limit + 1;
  std::string out;
  while (out.size() < want) {
    size_t chunk = std::min<size_t>(want - out.size(), 64 * 1024);
    size_t old = out.size();
    out.resize(old + chunk);
    ssize_t n = ::read(fd, out.data() + old, chunk);
    if (n < 0) {
      // Drops the zero bytes that resize added before retrying or failing.
      out.resize(old);
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

Result<std::string> ReadFileBounded(std::string_view path, size_t limit) {
  // O_NONBLOCK so that a FIFO planted at the path cannot hang the open.
  auto fd = OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  // Checking the open descriptor means that replacing the path afterwards cannot change what is
  // read.
  auto st = Fstat(fd->get(), path);
  if (!st) return Fail(st.error());
  if (auto s = RequireRegular(*st, path); !s) return Fail(s.error());
  return ReadBounded(fd->get(), limit, path);
}

// ---- Advisory locks -------------------------------------------------------

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

Result<FileLock> FileLock::TryLock(std::string_view path, LockMode mode) {
  // Creates the lock file if it is missing; Unlock leaves it in place.
  auto fd = OpenNoFollow(path, O_RDWR | O_CREAT);
  if (!fd) return Fail(fd.error());
  return TryLockFd(std::move(*fd), mode, path);
}

Result<FileLock> FileLock::TryLockFd(UniqueFd fd, LockMode mode, std::string_view path) {
  // LOCK_NB makes a conflicting lock fail at once with EWOULDBLOCK, which ErrnoError files under
  // ErrWouldBlock.
  int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(fd.get(), op) != 0) {
    if (errno == EINTR) continue;
    return Fail(ErrnoError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

// A flock lock belongs to the open file description, which a forked child or a duplicate
// descriptor shares. Closing alone could therefore leave it held, so it is released explicitly
// first.
void FileLock::Unlock() {
  if (!fd_.valid()) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace skelmir::base
