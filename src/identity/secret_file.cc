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

base::Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail("identity: open secret output directory");
  base::UniqueFd dir_fd(fd);
  if (::fsync(dir_fd.get()) != 0) return base::Fail("identity: persist secret output directory");
  if (!dir_fd.Close()) return base::Fail("identity: close secret output directory");
  return base::Ok();
}

}  // namespace

base::Result<std::string> ReadSecret(std::string_view path, bool require_root) {
  if (!base::IsCleanAbsolute(path)) return base::Fail(ErrSecretPath);
  auto st = base::Lstat(path);
  if (!st) return base::Fail(base::Wrap("identity: inspect secret file", st.error()));
  if (auto ok = CheckStat(*st, require_root); !ok) return base::Fail(ok.error());

  // Check again on the opened descriptor, so a file swapped after the
  // status read is never read.
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().Is(base::ErrSymlink)) return base::Fail(ErrSecretMode);
    return base::Fail(base::Wrap("identity: read secret file", fd.error()));
  }
  auto opened = base::Fstat(fd->get(), path);
  if (!opened) return base::Fail(base::Wrap("identity: read secret file", opened.error()));
  if (auto ok = CheckStat(*opened, require_root); !ok) return base::Fail(ok.error());
  if (opened->st_dev != st->st_dev || opened->st_ino != st->st_ino) {
    return base::Fail(ErrSecretMode);
  }

  auto content = base::ReadBounded(fd->get(), kMaxSecretFileBytes, path);
  if (!content) return base::Fail(base::Wrap("identity: read secret file", content.error()));
  if (content->size() > kMaxSecretFileBytes) return base::Fail(ErrSecretLine);
  std::string_view value = *content;
  if (value.ends_with('\n')) value.remove_suffix(1);
  if (value.ends_with('\r')) value.remove_suffix(1);
  if (!OneLine(value)) return base::Fail(ErrSecretLine);
  return std::string(value);
}

base::Status WriteSecret(std::string_view path, std::string_view value) {
  if (!base::IsCleanAbsolute(path) || value.size() > kMaxSecretBytes || !OneLine(value)) {
    return base::Fail("identity: secret output is invalid");
  }
  const std::string file(path);
  const std::string dir = base::Dir(path);
  auto dir_st = base::Lstat(dir);
  if (!dir_st || !S_ISDIR(dir_st->st_mode)) {
    return base::Fail(
        "identity: secret output directory must be an existing non-symlink directory");
  }

  int raw = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    return base::Fail(
        base::Wrap("identity: create secret output", base::ErrnoError("open", file, errno)));
  }
  base::UniqueFd fd(raw);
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
    ::unlink(file.c_str());
    return base::Fail("identity: persist secret output");
  }
  if (auto ok = SyncDirectory(dir); !ok) {
    ::unlink(file.c_str());
    return ok;
  }
  return base::Ok();
}

base::Status RemoveSecret(std::string_view path, bool require_root) {
  if (auto value = ReadSecret(path, require_root); !value) return base::Fail(value.error());
  const std::string file(path);
  if (::unlink(file.c_str()) != 0) {
    return base::Fail(
        base::Wrap("identity: remove secret file", base::ErrnoError("remove", file, errno)));
  }
  return SyncDirectory(base::Dir(path));
}

}  // namespace skelmir::identity
