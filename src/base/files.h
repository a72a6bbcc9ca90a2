// Files: lexical paths, private directories and files, durable writes,
// bounded reads and advisory locks.
//
// Conventions: directories are created 0700 and files 0600 whatever the
// umask; symbolic links are refused (files are opened with O_NOFOLLOW and
// checked with fstat on the open descriptor); data files are replaced
// atomically (temporary name, fsync, rename, fsync of the directory).
//
// Errors from the operating system read like "open /a/b: no such file or
// directory"; when the errno is one of the common ones the error also Is
// ErrNotExist, ErrExist or ErrPermission. Callers wrap these with their own
// text. The OS text itself is not stable; compare with Is(), not text.
//
// Every function here is thread-safe (it only touches the file system and the
// objects passed in).
#ifndef SKELMIR_BASE_FILES_H_
#define SKELMIR_BASE_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace skelmir::base {

// Categories reachable from file errors with Is().
inline const Error ErrNotExist = Error::New("file does not exist");     // ENOENT
inline const Error ErrExist = Error::New("file already exists");        // EEXIST
inline const Error ErrPermission = Error::New("permission denied");     // EACCES, EPERM
inline const Error ErrSymlink = Error::New("file is a symbolic link");  // O_NOFOLLOW, lstat
inline const Error ErrNotDirectory = Error::New("not a directory");     // also ENOTDIR
inline const Error ErrNotRegular = Error::New("not a regular file");
inline const Error ErrNotPrivate = Error::New("grants group or other permissions");
inline const Error ErrWouldBlock = Error::New("file is locked by another process");

// "op path: text of errno", with the matching category above as cause.
// Example: ErrnoError("open", "/x", ENOENT).message() ==
// "open /x: no such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

// ---- Lexical paths ----------------------------------------------------

// The shortest path equivalent to `path` by purely lexical processing, like
// Go's path/filepath.Clean on Unix: repeated slashes collapse, "." elements
// go, "dir/.." pairs go, ".." at the start of a rooted path goes, a trailing
// slash goes (except for "/"); an empty result is ".".
//   Clean("//a/./b/../c/") == "/a/c"   Clean("") == "."   Clean("a/../..") == ".."
std::string Clean(std::string_view path);

// True when `path` starts with "/" and equals Clean(path).
bool IsCleanAbsolute(std::string_view path);

// The last element and everything before it, like filepath.Dir/Base:
// Dir("/a/b") == "/a", Dir("/a") == "/", Dir("a") == "."; Base("/a/b") == "b".
std::string Dir(std::string_view path);
std::string Base(std::string_view path);

// Joins with "/" and cleans; empty elements are skipped ("" if all empty).
std::string JoinPath(std::string_view a, std::string_view b);

// ---- Modes --------------------------------------------------------------

// Permission bits printed as in messages: FormatMode(0644) == "0644"
// (mode & 0777, "%04o").
std::string FormatMode(mode_t mode);

// ---- Descriptors --------------------------------------------------------

// Owns a file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes the current descriptor (ignoring errors) and takes `fd`.
  void reset(int fd = -1);
  // Closes and reports a failure of close(2) (which matters after writes).
  // `path` is only used in the message.
  Status Close(std::string_view path = "");

 private:
  int fd_ = -1;
};

// open(2) with O_NOFOLLOW | O_CLOEXEC added; with O_CREAT the file is created
// with mode 0600 (the umask can only remove bits). A symbolic link in the
// final element fails with an error that Is ErrSymlink. The caller checks
// the result with Fstat on the descriptor.
Result<UniqueFd> OpenNoFollow(std::string_view path, int flags);

// Sets the mode of the regular file at `path` without following a link and
// without opening the file for reading or writing: the mode is changed
// through an O_PATH descriptor of the very file inspected. Closing a normal
// descriptor would drop every record lock this process holds on the file,
// SQLite's among them, so database files must have their mode set this way
// while connections to them are open. A link Is ErrSymlink; anything but a
// regular file Is ErrNotRegular.
Status SetFileModeNoFollow(std::string_view path, mode_t mode);

// fstat / lstat. Lstat never follows a final symbolic link; a missing path
// Is ErrNotExist.
Result<struct stat> Fstat(int fd, std::string_view path = "");
Result<struct stat> Lstat(std::string_view path);

// Checks on a status already read (messages name `path`):
// - RequirePrivateDir: a directory (not a symlink) whose mode grants nothing
//   to group or other (mode & 077 == 0). Errors Is ErrSymlink,
//   ErrNotDirectory or ErrNotPrivate, e.g. "/d: mode 0755 grants group or
//   other permissions".
// - RequireRegular: a regular file (not a symlink, not a directory...).
//   Errors Is ErrSymlink or ErrNotRegular.
Status RequirePrivateDir(const struct stat& st, std::string_view path);
Status RequireRegular(const struct stat& st, std::string_view path);

// ---- Directories --------------------------------------------------------

// Like `mkdir -p`: creates every missing directory of `path` with mode
// `mode` (exactly, whatever the umask); existing directories keep their mode
// and, like mkdir -p, may be reached through symbolic links (check the final
// element with Lstat). An existing non-directory element Is ErrNotDirectory.
Status MkdirAll(std::string_view path, mode_t mode = 0700);

// MkdirAll(path, 0700) then RequirePrivateDir on lstat(path): the final
// element must be a real directory granting nothing to group or other.
Status MakePrivateDir(std::string_view path);

// Opens the directory (O_RDONLY | O_DIRECTORY) and fsyncs it, making a
// create, rename or unlink inside it durable.
Status FsyncDir(std::string_view dir);

// ---- Whole-file writes --------------------------------------------------

// Replaces `path` with `data` durably: writes a new temporary file in the
// same directory (exclusive create, name starting with "." + base name),
// sets `mode`, writes, fsyncs, closes, renames it over `path` and fsyncs the
// directory. On any failure the temporary file is removed and `path` keeps
// its old content.
Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0600);

// Creates a new file at `path` holding `data`, mode 0600, never replacing
// anything (an existing path, even a symlink, Is ErrExist): O_CREAT | O_EXCL |
// O_NOFOLLOW, fchmod 0600, write, fsync, close, fsync the directory. On any
// failure after creation the file is removed again.
Status CreateSecretFile(std::string_view path, std::string_view data);

// ---- Bounded reads --------------------------------------------------------

// Reads from the current offset until EOF or until `limit` + 1 bytes were
// read, whichever comes first. A result longer than `limit` means "too
// large"; the caller reports it in its own words.
Result<std::string> ReadBounded(int fd, size_t limit, std::string_view path = "");

// Opens `path` with O_RDONLY | O_NOFOLLOW, requires a regular file (fstat on
// the descriptor), then ReadBounded.
Result<std::string> ReadFileBounded(std::string_view path, size_t limit);

// ---- Advisory locks -------------------------------------------------------

enum class LockMode { kShared, kExclusive };

// A flock(2) lock (so flock(1) sees it), released and its file closed on
// destruction. Locks never wait: a lock held elsewhere in a conflicting mode
// fails with an error that Is ErrWouldBlock. Move-only. The lock file is
// never removed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

  // Opens (creating 0600 if missing, O_RDWR | O_NOFOLLOW | O_CLOEXEC) and
  // locks `path`. The caller may run its own checks on fd() afterwards.
  static Result<FileLock> TryLock(std::string_view path, LockMode mode);

  // Locks an already opened descriptor, taking ownership of it (it is closed
  // on failure too).
  static Result<FileLock> TryLockFd(UniqueFd fd, LockMode mode, std::string_view path = "");

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Releases the lock and closes the file. Idempotent.
  void Unlock();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_FILES_H_
