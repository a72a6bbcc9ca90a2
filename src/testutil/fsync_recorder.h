// Records the directories synced with fsync(2) while a recorder is alive, so
// that a test can check that a create, rename or removal was made durable.
//
//   testutil::DirectorySyncRecorder syncs;
//   CreateSomething(dir.Path("a/b"));
//   EXPECT_TRUE(syncs.Synced(dir.Path("a")));
//
// The helper defines fsync for the test binary it is linked into: every call
// in the process still makes the system call and returns its result, and is
// only noted while a recorder exists. One recorder at a time; it may be
// read while other threads sync.
#ifndef SKELMIR_TESTUTIL_FSYNC_RECORDER_H_
#define SKELMIR_TESTUTIL_FSYNC_RECORDER_H_

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace skelmir::testutil {

class DirectorySyncRecorder {
 public:
  DirectorySyncRecorder();
  ~DirectorySyncRecorder();
  DirectorySyncRecorder(const DirectorySyncRecorder&) = delete;
  DirectorySyncRecorder& operator=(const DirectorySyncRecorder&) = delete;

  // Whether the directory at `path` (compared by device and inode, so any
  // spelling of it counts) was synced since the recorder started.
  bool Synced(std::string_view path) const;

  // Called by fsync for every descriptor synced while this recorder exists.
  void Record(int fd);

 private:
  mutable std::mutex mu_;
  std::set<std::pair<dev_t, ino_t>> synced_;  // guarded by mu_
};

}  // namespace skelmir::testutil

#endif  // SKELMIR_TESTUTIL_FSYNC_RECORDER_H_
