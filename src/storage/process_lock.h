// The process lock: an advisory flock(2) on `process.lock` in the data
// directory that decides which processes may work on it at once. Ordinary
// commands and the server hold it shared; `migrate` holds it exclusive. A
// conflicting holder makes acquisition fail at once with
// "Skelmir data directory is active in another process".
//
// The lock belongs to the open file, so it is released by Close(), by
// destruction, or by the operating system when the process ends. Not
// thread-safe: one owner at a time (the tasks of the holding process share
// it by sharing the object).
#ifndef SKELMIR_STORAGE_PROCESS_LOCK_H_
#define SKELMIR_STORAGE_PROCESS_LOCK_H_

#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace skelmir::storage {

// The message of a lock held elsewhere in a conflicting mode.
inline constexpr std::string_view kDataDirectoryActive =
    "Skelmir data directory is active in another process";

class ProcessLock {
 public:
  ProcessLock() = default;
  ProcessLock(ProcessLock&&) noexcept = default;
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  ~ProcessLock();

  // Releases the lock and closes the file. A lock that is absent or already
  // closed closes with no error.
  base::Status Close();

  bool held() const { return file_.valid(); }

 private:
  friend base::Result<ProcessLock> AcquireProcessLock(std::string_view root, bool exclusive);
  friend base::Result<ProcessLock> AcquireServerLock(std::string_view root);
  explicit ProcessLock(base::UniqueFd file) : file_(std::move(file)) {}
  base::UniqueFd file_;
};

// Takes the lock without waiting: exclusive when `exclusive`, else shared.
// Creates the private data directory and the lock file (0600) when missing.
base::Result<ProcessLock> AcquireProcessLock(std::string_view root, bool exclusive);

// An exclusive, non-blocking flock on a named file in the data directory,
// held by a running server beside its shared process lock so that a second
// server on the same directory fails with kDataDirectoryActive. The same
// file checks as the process lock apply.
base::Result<ProcessLock> AcquireServerLock(std::string_view root);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_PROCESS_LOCK_H_
