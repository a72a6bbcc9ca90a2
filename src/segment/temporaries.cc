// Removal of the temporary files that commits interrupted by a crash leave in
// the stream directories of the hot tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "segment/private_tree.h"
#include "segment/store.h"

namespace skelmir::segment {
namespace {

// Stream directories lie three levels below raw/ (organization, source,
// stream); commits write their temporary files only there.
constexpr int kStreamDepth = 3;
constexpr std::string_view kTemporaryPrefix = ".segment-";

struct DirCloser {
  void operator()(DIR* d) const {
    if (d != nullptr) ::closedir(d);
  }
};

// Removes the temporary files below the directory open as `fd`, which lies
// `depth` levels below raw/ (`path` names it in messages), and returns how
// many. Everything is reached relative to an open directory without
// following symbolic links, so a link in the tree can never redirect a
// removal; entries that are not what they should be are left alone.
base::Result<int64_t> RemoveBelow(base::UniqueFd fd, const std::string& path, int depth) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) {
    return base::Fail(
        base::Wrap("open raw segment directory", base::ErrnoError("open", path, errno)));
  }
  fd.release();  // owned by `dir` now
  const int dir_fd = ::dirfd(dir.get());
  int64_t removed = 0;
  bool removed_here = false;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string entry_path = path + "/" + std::string(name);
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::Wrap("inspect raw segment directory entry",
                                   base::ErrnoError("stat", entry_path, errno)));
    }
    if (depth == kStreamDepth) {
      if (!S_ISREG(st.st_mode) || !name.starts_with(kTemporaryPrefix)) continue;
      if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno != ENOENT) {
        return base::Fail(base::Wrap("remove segment temporary file",
                                     base::ErrnoError("remove", entry_path, errno)));
      }
      removed_here = true;
      ++removed;
    } else if (S_ISDIR(st.st_mode)) {
      const int child =
          ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        return base::Fail(base::Wrap("open raw segment directory",
                                     base::ErrnoError("open", entry_path, errno)));
      }
      auto below = RemoveBelow(base::UniqueFd(child), entry_path, depth + 1);
      if (!below) return below;
      removed += *below;
    }
  }
  if (errno != 0) {
    return base::Fail(
        base::Wrap("read raw segment directory", base::ErrnoError("read", path, errno)));
  }
  if (removed_here && ::fsync(dir_fd) != 0) {
    return base::Fail(
        base::Wrap("sync segment directory", base::ErrnoError("fsync", path, errno)));
  }
  return removed;
}

}  // namespace

base::Result<int64_t> Store::RemoveTemporaries() const {
  const std::string raw = base::JoinPath(root_, "raw");
  auto st = base::Lstat(raw);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return int64_t{0};
    return base::Fail(base::Wrap("inspect raw segment root", st.error()));
  }
  if (auto s = internal::ValidatePrivateDirectoryChain(root_, raw); !s) {
    return base::Fail(s.error());
  }
  auto fd = base::OpenNoFollow(raw, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(base::Wrap("open raw segment directory", fd.error()));
  return RemoveBelow(std::move(*fd), raw, 0);
}

}  // namespace skelmir::segment
