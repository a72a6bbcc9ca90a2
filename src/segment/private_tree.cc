/*
 * Guards file access below the store's root. Paths are cleaned and split into components relative
 * to the root, and the directories are then inspected one by one from the top down, without
 * following symbolic links. Reads inspect a file before and after opening it, to notice a
 * replacement in between. Directory syncs make changes to entries durable, with the caller
 * supplying the error texts for each stage.
 */
#include "segment/private_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/durable_mkdir.h"
#include "base/files.h"

namespace skelmir::segment::internal {
namespace {

// The mask 077 covers all group and other bits: 0700 passes, while 0750 fails because 0750 & 077
// is 050.
bool PrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
}

base::Error ChainError() {
  return base::Error::New("segment directory chain must be private and non-symlinked");
}

std::vector<std::string> SplitComponents(std::string_view rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets an empty component come out at the end, so "a/" gives "a" and "", and an empty
  // string gives one empty component. BadComponent can then refuse them instead of their being
  // dropped.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    parts.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

bool BadComponent(std::string_view c) { return c.empty() || c == "." || c == ".."; }

}  // namespace

std::optional<std::vector<std::string>> RelativeComponents(std::string_view root,
                                                           std::string_view path) {
  const std::string clean_root = base::Clean(root);
  const std::string clean_path = base::Clean(path);
  if (clean_root.empty() || clean_root[0] != '/' || clean_path.empty() || clean_path[0] != '/') {
    return std::nullopt;
  }
  if (clean_path == clean_root) return std::vector<std::string>{};
  if (!HasDirPrefix(clean_path, clean_root)) return std::nullopt;
  // Skips the root and its slash: for "/data" and "/data/raw/x" that is 6 characters, leaving
  // "raw/x". The root "/" already ends in its slash, so only 1 is skipped.
  const size_t skip = clean_root == "/" ? 1 : clean_root.size() + 1;
  return SplitComponents(std::string_view(clean_path).substr(skip));
}

// The added slash keeps "/database" from counting as below "/data". A path equal to dir is not
// below it either, and returns false.
bool HasDirPrefix(std::string_view path, std::string_view dir) {
  const std::string clean_path = base::Clean(path);
  std::string prefix = base::Clean(dir);
  if (prefix != "/") prefix += '/';
  return clean_path.size() > prefix.size() && clean_path.compare(0, prefix.size(), prefix) == 0;
}

base::Status ValidatePrivateDirectoryChain(std::string_view root, std::string_view dir) {
  auto parts = RelativeComponents(root, dir);
  if (!parts) return base::Fail("segment directory escapes store");
  for (const std::string& part : *parts) {
    if (BadComponent(part)) return base::Fail("segment directory path is invalid");
  }
  std::string current = base::Clean(root);
  // Runs once more than there are components: step 0 inspects the root itself, and step i then
  // appends component i - 1.
  for (size_t i = 0; i <= parts->size(); ++i) {
    if (i > 0) current = base::JoinPath(current, (*parts)[i - 1]);
    auto st = base::Lstat(current);
    if (!st || !PrivateDirectory(*st)) return base::Fail(ChainError());
  }
  return base::Ok();
}

// Works from the top down, so a parent has been checked before anything is created in it. Naming
// the root itself is refused. A failure partway leaves the directories already created in place.
base::Status EnsurePrivateDirectoryChain(std::string_view root, std::string_view dir) {
  auto parts = RelativeComponents(root, dir);
  if (!parts || parts->empty()) return base::Fail("segment directory path is invalid");
  std::string current = base::Clean(root);
  for (const std::string& part : *parts) {
    if (BadComponent(part)) return base::Fail("segment directory path is invalid");
    current = base::JoinPath(current, part);
    auto st = base::Lstat(current);
    if (!st && base::Is(st.error(), base::ErrNotExist)) {
      // The new entry is synced in its parent: a segment committed inside
      // must not vanish with its directory after a crash.
      if (auto created = base::MkdirSyncParent(current, 0700); !created) {
        return base::Fail(base::Wrap("create segment directory", created.error()));
      }
      // Inspects the new directory again, so it passes the same type and mode check as one that
      // already existed. A failure other than "not exist" also ends in the chain error below.
      st = base::Lstat(current);
    }
    if (!st || !PrivateDirectory(*st)) return base::Fail(ChainError());
  }
  return base::Ok();
}

base::Result<std::string> ReadRegular(std::string_view path, int64_t limit) {
  auto before = base::Lstat(path);
  if (!before) return base::Fail(before.error());
  if (!S_ISREG(before->st_mode) || before->st_size > limit) {
    return base::Fail("segment is not a bounded regular file");
  }
  // O_NONBLOCK: a file swapped for a FIFO after the inspection must not
  // block the open; it is refused by the check below.
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  auto opened = base::Fstat(fd->get(), path);
  // Device and inode together identify the file, so a path that was pointed at another file
  // between the inspection and the open is refused.
  if (!opened || !S_ISREG(opened->st_mode) || opened->st_dev != before->st_dev ||
      opened->st_ino != before->st_ino) {
    return base::Fail("segment changed during open");
  }
  auto data = base::ReadBounded(fd->get(), static_cast<size_t>(limit), path);
  if (!data) return base::Fail(data.error());
  // The earlier size check describes the file before it was opened; it may have grown since, so
  // the bytes actually read are counted too.
  if (data->size() > static_cast<size_t>(limit)) {
    return base::Fail("encoded segment exceeds limit");
  }
  return data;
}

base::Status SyncDirectory(std::string_view dir, const SyncMessages& messages) {
  auto fd = base::OpenNoFollow(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(base::Wrap(messages.open, fd.error()));
  if (::fsync(fd->get()) != 0) {
    // Takes errno before the descriptor is closed, because closing can overwrite it.
    base::Error err = base::ErrnoError("fsync", dir, errno);
    fd->reset();
    return base::Fail(base::Wrap(messages.sync, err));
  }
  if (auto s = fd->Close(dir); !s) return base::Fail(base::Wrap(messages.close, s.error()));
  return base::Ok();
}

}  // namespace skelmir::segment::internal
