// Directories whose creation survives a crash. A new directory's entry lives
// in its parent, so after mkdir(2) the parent is synced: only then can a file
// written inside the new directory be called durable.
//
// Thread-safe (only the file system is touched).
#ifndef SKELMIR_BASE_DURABLE_MKDIR_H_
#define SKELMIR_BASE_DURABLE_MKDIR_H_

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace skelmir::base {

// Creates the one directory `path` (its parent must exist) with mode `mode`
// exactly, whatever the umask, then syncs its parent. Returns true when it
// created the directory, false when something already existed at `path`
// (nothing is inspected or synced then: the caller checks what is there).
// Errors are those of files.h ("mkdir <path>: ...", "fsync <dir>: ...");
// a directory created before a later step failed stays in place.
Result<bool> MkdirSyncParent(std::string_view path, mode_t mode = 0700);

// MkdirAll (files.h) that syncs the parent of every directory it creates.
// Existing directories are left as they are and, like `mkdir -p`, may be
// reached through symbolic links (check the final element with Lstat).
Status MkdirAllSyncParents(std::string_view path, mode_t mode = 0700);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_DURABLE_MKDIR_H_
