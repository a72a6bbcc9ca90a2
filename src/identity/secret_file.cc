#include "identity/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace skelmir::identity {

namespace {

// The longest file a well-formed secret can be: the value and CR LF.
constexpr size_t kMaxSecretFileBytes = kMaxSecretBytes + 2;

const base::Error ErrSecretPath =
    base::Error::New("identity: secret path must be absolute and clean");
const base::Error ErrSecretMode =
    base::Error::New("identity: secret must be a regular non-symlink file with mode 0600");
const base::Error ErrSecretOwner = base::Error::New("identity: secret must be owned by root");
const base::Error ErrSecretLine =
    base::Error::New("identity: secret file must contain one non-empty line");

bool OneLine(std::string_view value) {
  return !value.empty() &&
         value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

base::Status CheckStat(const struct stat& st, bool require_root) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) return base::Fail(ErrSecretMode);
  if (require_root && st.st_uid != 0) return base::Fail(ErrSecretOwner);
  return base::Ok();
}

// Opens the directory that holds a secret file as a descriptor, so that every
// later step works on that very directory whatever happens to its path. A
// symbolic link in place of the directory fails (O_NOFOLLOW).
base::Result<base::UniqueFd> OpenParent(std::string_view path) {
  auto dir = base::OpenNoFollow(base::Dir(path), O_RDONLY | O_DIRECTORY);
  if (!dir) return base::Fail(dir.error());
  auto st = base::Fstat(dir->get(), base::Dir(path));
  if (!st) return base::Fail(st.error());
  if (!S_ISDIR(st->st_mode)) return base::Fail(base::ErrNotDirectory);
  return dir;
}

// Reads and checks the secret file `name` of the directory `dir`; `path`
// names it in messages.
base::Result<std::string> ReadSecretAt(int dir, const std::string& name, std::string_view path,
                                       bool require_root) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(
        base::Wrap("identity: inspect secret file", base::ErrnoError("lstat", path, errno)));
  }
  if (auto ok = CheckStat(st, require_root); !ok) return base::Fail(ok.error());

  // Check again on the opened descriptor, so a file swapped after the
  // status read is never read. O_NONBLOCK: a FIFO swapped in cannot hang.
  int raw = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP) return base::Fail(ErrSecretMode);
    return base::Fail(
        base::Wrap("identity: read secret file", base::ErrnoError("open", path, errno)));
  }
  base::UniqueFd fd(raw);
  auto opened = base::Fstat(fd.get(), path);
  if (!opened) return base::Fail(base::Wrap("identity: read secret file", opened.error()));
  if (auto ok = CheckStat(*opened, require_root); !ok) return base::Fail(ok.error());
  if (opened->st_dev != st.st_dev || opened->st_ino != st.st_ino) return base::Fail(ErrSecretMode);

  // The value is bounded, not the file: at most kMaxSecretBytes, then the
  // line ending.
  auto content = base::ReadBounded(fd.get(), kMaxSecretFileBytes, path);
  if (!content) return base::Fail(base::Wrap("identity: read secret file", content.error()));
  std::string_view value = *content;
  if (value.ends_with('\n')) value.remove_suffix(1);
  if (value.ends_with('\r')) value.remove_suffix(1);
  if (value.size() > kMaxSecretBytes || !OneLine(value)) return base::Fail(ErrSecretLine);
  return std::string(value);
}

// fsync and close of the directory a secret file was created in or removed
// from, with the messages of both operations.
base::Status SyncDirectory(base::UniqueFd& dir) {
  if (::fsync(dir.get()) != 0) return base::Fail("identity: persist secret output directory");
  if (!dir.Close()) return base::Fail("identity: close secret output directory");
  return base::Ok();
}

}  // namespace

base::Result<std::string> ReadSecret(std::string_view path, bool require_root) {
  if (!base::IsCleanAbsolute(path)) return base::Fail(ErrSecretPath);
  // Reading may go through a linked directory; only the file itself must
  // not be a link.
  int raw = ::open(base::Dir(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    return base::Fail(
        base::Wrap("identity: inspect secret file", base::ErrnoError("lstat", path, errno)));
  }
  base::UniqueFd dir(raw);
  return ReadSecretAt(dir.get(), base::Base(path), path, require_root);
}

base::Status WriteSecret(std::string_view path, std::string_view value) {
  if (!base::IsCleanAbsolute(path) || value.size() > kMaxSecretBytes || !OneLine(value)) {
    return base::Fail("identity: secret output is invalid");
  }
  auto dir = OpenParent(path);
  if (!dir) {
    return base::Fail(
        "identity: secret output directory must be an existing non-symlink directory");
  }
  const std::string name = base::Base(path);
  int raw = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600);
  if (raw < 0) {
    return base::Fail(
        base::Wrap("identity: create secret output", base::ErrnoError("open", path, errno)));
  }
  base::UniqueFd fd(raw);
  // Undoes the creation; the failure being reported is the one that matters,
  // and a file left behind would still be a complete, private secret file.
  auto remove = [&name](int at) { static_cast<void>(::unlinkat(at, name.c_str(), 0)); };
  auto persist = [&]() -> bool {
    if (::fchmod(fd.get(), 0600) != 0) return false;
    std::string line = std::string(value) + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return false;
    return fd.Close().has_value();
  };
  if (!persist()) {
    fd.reset();
    remove(dir->get());
    return base::Fail("identity: persist secret output");
  }
  // A second descriptor of the directory, to remove the file even when
  // closing the first one fails.
  base::UniqueFd spare(::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0));
  if (auto ok = SyncDirectory(*dir); !ok) {
    remove(spare.valid() ? spare.get() : dir->get());
    return ok;
  }
  return base::Ok();
}

base::Status RemoveSecret(std::string_view path, bool require_root) {
  if (!base::IsCleanAbsolute(path)) return base::Fail(ErrSecretPath);
  // The checks and the removal act on one directory opened once, never on
  // the path again, so a directory swapped for a link meanwhile cannot
  // redirect the removal.
  auto dir = OpenParent(path);
  if (!dir) return base::Fail(base::Wrap("identity: remove secret file", dir.error()));
  const std::string name = base::Base(path);
  if (auto value = ReadSecretAt(dir->get(), name, path, require_root); !value) {
    return base::Fail(value.error());
  }
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
    return base::Fail(
        base::Wrap("identity: remove secret file", base::ErrnoError("remove", path, errno)));
  }
  return SyncDirectory(*dir);
}

}  // namespace skelmir::identity
