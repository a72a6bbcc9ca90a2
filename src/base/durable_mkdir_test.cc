/*
 * Checks that new directories get the requested mode and that their parents are synced, while
 * existing entries cause no sync. A recorder placed just before the calls under test shows which
 * directories were synced, and a temporary directory keeps each test apart.
 */
#include "base/durable_mkdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "testutil/fsync_recorder.h"
#include "testutil/temp_dir.h"

namespace skelmir::base {
namespace {

using testutil::DirectorySyncRecorder;
using testutil::ScopedTempDir;

// Uses lstat so that a symbolic link would report its own mode, and keeps the setuid, setgid and
// sticky bits along with the permissions.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DurableMkdirTest, CreatesWithExactModeAndSyncsTheParent) {
  ScopedTempDir dir;
  // This mask would cut 0750 down to 0700, so the mode check passes only if the function corrects
  // it. The old mask returns before the assertions because it applies to the whole process.
  const mode_t old_mask = ::umask(077);
  DirectorySyncRecorder syncs;
  auto created = MkdirSyncParent(dir.Path("a"), 0750);
  ::umask(old_mask);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(ModeOf(dir.Path("a")), 0750u);
  EXPECT_TRUE(syncs.Synced(dir.path()));
}

TEST(DurableMkdirTest, ExistingEntryIsReportedNotSynced) {
  ScopedTempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Path("a")).has_value());
  std::ofstream(dir.Path("file")) << "x";
  DirectorySyncRecorder syncs;
  // A directory and a plain file give the same answer: false, without an error.
  for (const char* name : {"a", "file"}) {
    auto created = MkdirSyncParent(dir.Path(name));
    ASSERT_TRUE(created.has_value()) << name;
    EXPECT_FALSE(*created) << name;
  }
  EXPECT_FALSE(syncs.Synced(dir.path()));
  auto missing_parent = MkdirSyncParent(dir.Path("none/b"));
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_TRUE(missing_parent.error().Is(ErrNotExist)) << missing_parent.error().message();
}

TEST(DurableMkdirTest, CreatingAChainSyncsEveryNewEntry) {
  ScopedTempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Path("a")).has_value());
  DirectorySyncRecorder syncs;
  ASSERT_TRUE(MkdirAllSyncParents(dir.Path("a/b/c")).has_value());
  EXPECT_EQ(ModeOf(dir.Path("a/b/c")), 0700u);
  EXPECT_FALSE(syncs.Synced(dir.path())) << "a existed; nothing new in its parent";
  EXPECT_TRUE(syncs.Synced(dir.Path("a")));
  EXPECT_TRUE(syncs.Synced(dir.Path("a/b")));
  EXPECT_TRUE(MkdirAllSyncParents(dir.Path("a/b/c")).has_value());

  // A plain file in the middle of the path must stop the walk before "d" is tried.
  std::ofstream(dir.Path("a/file")) << "x";
  auto blocked = MkdirAllSyncParents(dir.Path("a/file/d"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(ErrNotDirectory)) << blocked.error().message();
}

}  // namespace
}  // namespace skelmir::base
