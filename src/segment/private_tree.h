// Checks and operations on the store's private directory tree, shared by the
// store's operations. Internal to the segment module.
#ifndef SKELMIR_SEGMENT_PRIVATE_TREE_H_
#define SKELMIR_SEGMENT_PRIVATE_TREE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skelmir::segment::internal {

// The components of `path` below `root`, both cleaned first: an empty list
// for the root itself, nullopt when the path is not below the root.
std::optional<std::vector<std::string>> RelativeComponents(std::string_view root,
                                                           std::string_view path);

// True when `path`, cleaned, begins with the cleaned `dir` followed by '/'.
bool HasDirPrefix(std::string_view path, std::string_view dir);

// Checks the root and every directory from it down to `dir`: each must be a
// real directory (no symbolic link) granting nothing to group or other.
base::Status ValidatePrivateDirectoryChain(std::string_view root, std::string_view dir);

// Creates what is missing below the root down to `dir` (mode 0700) and
// checks each directory as above. The root itself is not inspected.
base::Status EnsurePrivateDirectoryChain(std::string_view root, std::string_view dir);

// Reads a regular file of at most `limit` bytes without following a final
// symbolic link. An inspection or open failure is returned unchanged (so a
// missing file Is base::ErrNotExist).
base::Result<std::string> ReadRegular(std::string_view path, int64_t limit);

// The messages of one directory sync.
struct SyncMessages {
  const char* open;
  const char* sync;
  const char* close;
};
inline constexpr SyncMessages kSegmentDirectorySync = {
    "open segment directory", "sync segment directory", "close segment directory"};

// Opens, syncs and closes a directory, so that a create, rename or removal
// inside it is durable.
base::Status SyncDirectory(std::string_view dir, const SyncMessages& messages);

}  // namespace skelmir::segment::internal

#endif  // SKELMIR_SEGMENT_PRIVATE_TREE_H_
