#include "testutil/fsync_recorder.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace skelmir::testutil {
namespace {

std::atomic<DirectorySyncRecorder*> active{nullptr};

}  // namespace

DirectorySyncRecorder::DirectorySyncRecorder() {
  DirectorySyncRecorder* none = nullptr;
  // Two recorders at once would each miss the other's syncs.
  if (!active.compare_exchange_strong(none, this)) std::abort();
}

DirectorySyncRecorder::~DirectorySyncRecorder() { active.store(nullptr); }

bool DirectorySyncRecorder::Synced(std::string_view path) const {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return synced_.contains({st.st_dev, st.st_ino});
}

void DirectorySyncRecorder::Record(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::lock_guard<std::mutex> lock(mu_);
  synced_.insert({st.st_dev, st.st_ino});
}

}  // namespace skelmir::testutil

// Replaces the C library's fsync in the test binary: the same system call,
// noted first when a recorder is active.
extern "C" int fsync(int fd) {
  if (auto* recorder = skelmir::testutil::active.load()) recorder->Record(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
