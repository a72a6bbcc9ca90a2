/*
 * Checks which files the cleanup takes and which it leaves, on a real directory tree. The first
 * call runs before the hot tree exists; then two stream directories are filled with leftovers and
 * look-alikes. The second call is judged by its count, by what is left on disk and by the
 * directories it synced.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "segment/segment_testutil.h"
#include "segment/store.h"
#include "testutil/fsync_recorder.h"

namespace skelmir::segment {
namespace {

using testing::Exists;
using testing::StoreTest;
using testing::WriteFile;

TEST_F(StoreTest, RemoveTemporariesTakesOnlyLeftoverSegmentFiles) {
  auto none = store().RemoveTemporaries();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);  // no hot tree yet

  // Besides the segment that must survive, this creates the directories of web-01, into which
  // files are written below.
  const Committed kept = MustCommit(1);
  const std::string stream = root() + "/raw/org-1/web-01/caddy.access";
  const std::string other = root() + "/raw/org-1/web-02/app";
  ASSERT_EQ(::mkdir((root() + "/raw/org-1/web-02").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  WriteFile(stream + "/.segment-a1b2c3", "partial");
  WriteFile(other + "/.segment-d4e5f6", "partial");
  // Left alone: names that are not leftovers, a directory and a symbolic
  // link under a leftover's name, and anything above the stream level.
  WriteFile(stream + "/notes", "x");
  ASSERT_EQ(::mkdir((stream + "/.segment-dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(kept.path.c_str(), (stream + "/.segment-link").c_str()), 0);
  WriteFile(root() + "/raw/org-1/.segment-high", "x");

  testutil::DirectorySyncRecorder syncs;
  auto removed = store().RemoveTemporaries();
  ASSERT_TRUE(removed) << removed.error().message();
  // One leftover per stream directory. `.segment-dir` and `.segment-link` are not regular files,
  // and `.segment-high` sits at depth 1, where RemoveBelow acts on directories alone.
  EXPECT_EQ(*removed, 2);
  EXPECT_FALSE(Exists(stream + "/.segment-a1b2c3"));
  EXPECT_FALSE(Exists(other + "/.segment-d4e5f6"));
  EXPECT_TRUE(syncs.Synced(stream));
  EXPECT_TRUE(syncs.Synced(other));
  for (const std::string& path : {kept.path, stream + "/notes", stream + "/.segment-dir",
                                  stream + "/.segment-link", root() + "/raw/org-1/.segment-high"}) {
    EXPECT_TRUE(Exists(path)) << path;
  }
}

}  // namespace
}  // namespace skelmir::segment
