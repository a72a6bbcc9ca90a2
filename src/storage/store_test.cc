/*
 * Exercises the storage engine against real files: stores are opened in temporary directories,
 * then file modes, directory syncs, error messages and returned values are checked. Tests that
 * expect a working store go through the OpenStore helper and test its result for null, while those
 * that expect a refusal call Store::Open directly to compare the error text. Where both exist, the
 * temporary directory is declared before the store, so the store is destroyed first, while its
 * files are still there.
 */
#include "storage/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "storage/process_lock.h"
#include "storage/storage_testutil.h"
#include "testutil/fsync_recorder.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {

namespace {

using testing::OpenStore;
using testing::QueryControl;
using testutil::ScopedTempDir;

// Uses lstat, so a symlink reports its own mode and not its target's. On failure the zeroed struct
// yields mode 0, so a comparison with 0600 or 0700 fails as well.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The temporary stream is destroyed at the end of its statement, so the data is flushed and closed
// before the chmod. The explicit chmod makes the mode independent of the umask.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::ofstream(path) << data;
  ::chmod(path.c_str(), mode);
}

TEST(StoreOpenTest, RefusesUncleanRoots) {
  for (const char* root : {"relative/dir", "/tmp/x/", "/tmp/./x", "/tmp/../x", ""}) {
    auto store = Store::Open(root);
    ASSERT_FALSE(store.has_value()) << root;
    EXPECT_EQ(store.error().message(), "data root must be an absolute clean path") << root;
  }
}

TEST(StoreOpenTest, CreatesPrivateDirectoryAndSecuresControlDatabase) {
  ScopedTempDir dir;
  const std::string root = dir.Path("a/b/data");
  auto store = OpenStore(root);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(root + "/control.sqlite"), 0600u);
  ASSERT_TRUE(store->Close().has_value());
  ASSERT_TRUE(store->Close().has_value());  // a second close is harmless

  ::chmod((root + "/control.sqlite").c_str(), 0644);
  // The file already exists with mode 0644 here, so the mode given at creation cannot satisfy the
  // check: opening must tighten an existing database.
  store = OpenStore(root);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(ModeOf(root + "/control.sqlite"), 0600u);
}

// Another process that opens and closes the control database while a store
// is open (an operator command beside the server) must neither take the
// write-ahead log away from it nor miss what it writes. Setting a file's
// mode through an ordinary descriptor used to drop SQLite's record locks, so
// the other process's close deleted the log still in use.
TEST(StoreOpenTest, OtherProcessesSeeWritesOfAnOpenStore) {
  ScopedTempDir dir;
  const std::string root = dir.Path("data");
  auto store = OpenStore(root);
  ASSERT_NE(store, nullptr);
  const std::string control = root + "/control.sqlite";
  // The number of enrollments another process sees (the sqlite3 command,
  // a process of its own, not a fork that shares SQLite's state), or -1.
  auto count_elsewhere = [&control]() -> int {
    const std::string command =
        "sqlite3 '" + control + "' 'SELECT count(*) FROM source_enrollments' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose comes first in the condition so that the child is reaped even when nothing was read.
    // Its exit status matters because stderr shares the pipe: atoi would turn an error text into
    // 0, which looks like an empty table.
    if (::pclose(pipe) != 0 || !read) return -1;
    return std::atoi(line);
  };
  ASSERT_EQ(count_elsewhere(), 0);
  const base::Time now = base::Time::Unix(1800000000, 0);
  // Each pass writes through the open store and then lets another process open and close the
  // database, so the second and third writes also prove that the earlier closes did no harm.
  for (int i = 1; i <= 3; ++i) {
    auto created = store->CreateEnrollment(base::Context(), "web-" + std::to_string(i), testing::TestScope(),
                                           "user-1", 10 * base::kMinute, now);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(count_elsewhere(), i);
    struct stat st;
    // SQLite deletes the log when the last connection closes, so its presence after the command
    // exits shows that the command did not take itself for the last one.
    EXPECT_EQ(::lstat((control + "-wal").c_str(), &st), 0) << "the open store's log was removed";
  }
  ASSERT_TRUE(store->Close().has_value());
}

TEST(StoreOpenTest, NewDataRootIsSyncedInItsParents) {
  // Whichever comes first on a new data directory, the process lock or the
  // store, creates it durably.
  for (bool lock_first : {true, false}) {
    SCOPED_TRACE(lock_first ? "process lock" : "store");
    // A fresh directory per pass, so the second opener also has to create the whole path.
    ScopedTempDir dir;
    const std::string root = dir.Path("a/b/data");
    testutil::DirectorySyncRecorder syncs;
    if (lock_first) {
      ASSERT_TRUE(AcquireProcessLock(root, false).has_value());
    } else {
      ASSERT_NE(OpenStore(root), nullptr);
    }
    // Each of these received a new entry: the temporary directory got "a", "a" got "b", and "a/b"
    // got "data". An entry is durable only once the directory holding it is synced.
    for (const std::string& parent : {dir.path(), dir.Path("a"), dir.Path("a/b")}) {
      EXPECT_TRUE(syncs.Synced(parent)) << parent;
    }
  }
}

TEST(StoreOpenTest, RefusesUnsafeDirectoriesAndFiles) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& root);
    const char* message;
  };
  const Case cases[] = {
      {"group readable root", [](const std::string& root) { ::chmod(root.c_str(), 0750); },
       "data root must not grant group or other permissions"},
      {"root is a symlink",
       [](const std::string& root) {
         ::rename(root.c_str(), (root + ".real").c_str());
         ::symlink((root + ".real").c_str(), root.c_str());
       },
       "data root must be a non-symlink directory"},
      {"control database is a symlink",
       [](const std::string& root) {
         WriteFile(root + "/elsewhere.sqlite", "");
         ::symlink((root + "/elsewhere.sqlite").c_str(), (root + "/control.sqlite").c_str());
       },
       "inspect control database: SQLite file must be a regular non-symlink file"},
      {"control database has a second link",
       [](const std::string& root) {
         WriteFile(root + "/control.sqlite", "");
         ::link((root + "/control.sqlite").c_str(), (root + "/copy.sqlite").c_str());
       },
       "inspect control database: SQLite file must not have additional hard links"},
      {"wal file is a symlink",
       [](const std::string& root) {
         // No control.sqlite exists in this case, so the log's path must be checked even when the
         // database is yet to be created.
         WriteFile(root + "/other", "");
         ::symlink((root + "/other").c_str(), (root + "/control.sqlite-wal").c_str());
       },
       "inspect control database: SQLite file must be a regular non-symlink file"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string root = dir.Path("data");
    // Starts from an acceptable 0700 root, so the refusal can come only from what `prepare`
    // changes.
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    c.prepare(root);
    auto store = Store::Open(root);
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_EQ(store.error().message(), c.message) << c.name;
  }
}

TEST(StoreTest, EstimateOrganizationBytes) {
  ScopedTempDir dir;
  auto store = OpenStore(dir.path());
  ASSERT_NE(store, nullptr);
  // An organization without a directory counts as 0 bytes, not as an error.
  EXPECT_EQ(store->EstimateOrganizationBytes("org-1").value(), 0);
  ASSERT_EQ(::mkdir(dir.Path("organizations").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Path("organizations/org-1").c_str(), 0700), 0);
  WriteFile(dir.Path("organizations/org-1/projection.sqlite"), std::string(4096, 'x'));
  WriteFile(dir.Path("organizations/org-1/projection.sqlite-wal"), std::string(8192, 'x'));
  WriteFile(dir.Path("organizations/org-1/projection.sqlite-shm"), std::string(100, 'x'));
  // The database and its log count, 4096 + 8192 = 12288; the 100 bytes of the -shm file do not.
  EXPECT_EQ(store->EstimateOrganizationBytes("org-1").value(), 12288);
  auto bad = store->EstimateOrganizationBytes("org/1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid organization identifier");
}

TEST(StoreTest, NamedLockIsSharedBetweenRacingTasks) {
  ScopedTempDir dir;
  auto store = OpenStore(dir.path());
  ASSERT_NE(store, nullptr);
  // Each thread writes only its own slot and the slots are read after the joins, so the array
  // needs no lock.
  std::mutex* seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { seen[i] = &StoreTestPeer::NamedLock(*store, "source:new-source"); });
  }
  for (auto& t : threads) t.join();
  for (std::mutex* m : seen) EXPECT_EQ(m, seen[0]);
  // Guards against one mutex serving every name, which would pass the loop above.
  EXPECT_NE(&StoreTestPeer::NamedLock(*store, "source:other"), seen[0]);
}

TEST(StoreTest, ProjectorWakesCoalesce) {
  ScopedTempDir dir;
  auto store = OpenStore(dir.path());
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->WaitProjectorWake(base::Context(), 0));
  ASSERT_TRUE(store->ConfigureObservedStreams(base::Context(), {}).has_value());
  ASSERT_TRUE(store->ConfigureObservedStreams(base::Context(), {}).has_value());
  // Both wakes were posted before this wait, so a wake must be remembered until someone waits. The
  // two count as one: this wait consumes it and the next finds nothing.
  EXPECT_TRUE(store->WaitProjectorWake(base::Context(), base::kSecond));
  EXPECT_FALSE(store->WaitProjectorWake(base::Context(), 0));
}

}  // namespace
}  // namespace skelmir::storage
