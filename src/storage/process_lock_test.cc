/*
 * Tests the flock-based process and server locks against real files in a temporary directory.
 * Conflicts between processes are produced by forking a child that tries the lock and sends its
 * result back through a pipe. The remaining tests cover the refused paths and files, the
 * tightening of file permissions, and a second server lock within one process.
 */
#include "storage/process_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using testutil::ScopedTempDir;

// Runs AcquireProcessLock in a child process and returns what it saw: "ok"
// or the error's message. The child holds the lock only while it runs.
std::string AcquireInChild(const std::string& root, bool exclusive) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  // The child inherits a descriptor for any lock the parent holds, sharing the same open file. It
  // leaves through _exit so that no destructor of an inherited lock runs, because its LOCK_UN
  // would release the parent's lock as well.
  if (pid == 0) {
    ::close(fds[0]);
    // This opens the lock file anew, so it competes with the parent's lock like any unrelated
    // process.
    auto lock = AcquireProcessLock(root, exclusive);
    std::string result = lock ? "ok" : lock.error().message();
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[256];
  // The loop ends when every write end is closed, which is why the parent closes its own copy
  // first; otherwise read would block forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, n);
  ::close(fds[0]);
  // Waiting for the exit ensures that the child's lock is gone before the caller makes its next
  // attempt.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

// Spelled out instead of using the header's constant, so that a changed message fails the tests.
constexpr std::string_view kActive = "Skelmir data directory is active in another process";

TEST(ProcessLockTest, SharedHoldersExcludeAnExclusiveOneAcrossProcesses) {
  ScopedTempDir dir;
  const std::string root = dir.Path("data");
  {
    auto shared = AcquireProcessLock(root, false);
    ASSERT_TRUE(shared.has_value()) << shared.error().message();
    EXPECT_EQ(AcquireInChild(root, false), "ok");
    EXPECT_EQ(AcquireInChild(root, true), kActive);
  }
  {
    auto exclusive = AcquireProcessLock(root, true);
    ASSERT_TRUE(exclusive.has_value());
    EXPECT_EQ(AcquireInChild(root, false), kActive);
    EXPECT_EQ(AcquireInChild(root, true), kActive);
    ASSERT_TRUE(exclusive->Close().has_value());
    ASSERT_TRUE(exclusive->Close().has_value());  // closing twice is fine
    EXPECT_EQ(AcquireInChild(root, true), "ok");
  }
}

// Each case starts from a private root and spoils one thing, so the expected message shows which
// check refused it.
TEST(ProcessLockTest, RefusesUnsafeFiles) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& root);
    std::string_view root_suffix;
    const char* message;
  };
  const Case cases[] = {
      {"relative", [](const std::string&) {}, "/../x",
       "process lock root must be absolute and clean"},
      {"open root", [](const std::string& root) { ::chmod(root.c_str(), 0755); }, "",
       "process lock root must be a private non-symlink directory"},
      {"symlinked lock file",
       [](const std::string& root) {
         // The target exists, so the open would succeed if the link were followed.
         std::ofstream(root + "/target") << "";
         ::symlink((root + "/target").c_str(), (root + "/process.lock").c_str());
       },
       "", "open process lock"},
      {"hard-linked lock file",
       [](const std::string& root) {
         // The extra name raises the link count to 2. The file still opens as a regular file, so
         // only the link check can refuse it.
         std::ofstream(root + "/process.lock") << "";
         ::link((root + "/process.lock").c_str(), (root + "/copy").c_str());
       },
       "", "process lock must not have additional hard links"},
      {"lock is a directory",
       [](const std::string& root) { ::mkdir((root + "/process.lock").c_str(), 0700); }, "",
       "open process lock"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string root = dir.Path("data");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    c.prepare(root);
    auto lock = AcquireProcessLock(root + std::string(c.root_suffix), false);
    ASSERT_FALSE(lock.has_value()) << c.name;
    EXPECT_EQ(lock.error().message(), c.message) << c.name;
  }
}

TEST(ProcessLockTest, SecuresAnExistingLockFile) {
  ScopedTempDir dir;
  // The file starts as 0644; acquisition must narrow the existing file to 0600, not just create
  // new ones that way.
  std::ofstream(dir.Path("process.lock")) << "";
  ::chmod(dir.Path("process.lock").c_str(), 0644);
  auto lock = AcquireProcessLock(dir.path(), false);
  ASSERT_TRUE(lock.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("process.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProcessLockTest, SecondServerIsRefused) {
  ScopedTempDir dir;
  auto first = AcquireServerLock(dir.path());
  ASSERT_TRUE(first.has_value());
  // flock locks belong to the open file, so a second acquisition conflicts
  // even inside one process.
  auto second = AcquireServerLock(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), kActive);
  EXPECT_TRUE(first->Close().has_value());
  // Closing the first lock leaves server.lock in place, and the leftover file must not count as a
  // running server.
  EXPECT_TRUE(AcquireServerLock(dir.path()).has_value());
}

}  // namespace
}  // namespace skelmir::storage
