#include "tailer/open_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "tailer/tailer.h"

namespace skelmir::tailer {
namespace {

base::Status RequireIdentity(const struct stat& st) {
  if (st.st_dev == 0 || st.st_ino == 0) return base::Fail("collector file identity is unavailable");
  return base::Ok();
}

}  // namespace

base::Result<OpenFile> OpenRegular(const std::string& path) {
  auto before = base::Lstat(path);
  if (!before) return base::Fail(before.error());
  // A symbolic link falls through to the open below, which refuses it with
  // its own error.
  if (!S_ISLNK(before->st_mode) && !S_ISREG(before->st_mode)) {
    return base::Fail("collector source must be a regular file");
  }
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  auto st = base::Fstat(fd->get(), path);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail("collector source must be a regular file");
  if (auto s = RequireIdentity(*st); !s) return base::Fail(s.error());
  return OpenFile{std::move(*fd), static_cast<uint64_t>(st->st_dev),
                  static_cast<uint64_t>(st->st_ino)};
}

base::Result<std::optional<OpenFile>> FindIdentity(const std::string& dir, uint64_t device,
                                                   uint64_t inode) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
  if (!listing) {
    if (errno == ENOENT) return std::optional<OpenFile>();
    return base::Fail(base::ErrnoError("open", dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == kMaxDirectoryEntries) {
      return base::Fail("collector directory exceeds safe entry limit");
    }
    names.emplace_back(name);
  }
  if (errno != 0) return base::Fail(base::ErrnoError("readdir", dir, errno));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = base::JoinPath(dir, name);
    // Only the identity is compared here; nothing but the match is opened.
    auto st = base::Lstat(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (static_cast<uint64_t>(st->st_dev) != device || static_cast<uint64_t>(st->st_ino) != inode) {
      continue;
    }
    auto file = OpenRegular(path);
    if (file && file->device == device && file->inode == inode) {
      return std::optional<OpenFile>(std::move(*file));
    }
  }
  return std::optional<OpenFile>();
}

}  // namespace skelmir::tailer
