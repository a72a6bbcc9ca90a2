/*
 * Checks that a ScopedTempDir is open to its owner only and is removed even after its directories
 * have lost their permissions.
 */
#include "testutil/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace skelmir::testutil {
namespace {

TEST(ScopedTempDirTest, PrivateDirectoryRemovedEvenWhenLockedUp) {
  // Declared outside the block so that the name outlives dir, whose destructor runs at the closing
  // brace.
  std::string path;
  {
    ScopedTempDir dir;
    path = dir.path();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(path.rfind(::testing::TempDir(), 0), 0u) << path;
    EXPECT_EQ(dir.Path("x"), path + "/x");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A read-only directory holding a file, and an unreadable one holding
    // a subdirectory.
    ASSERT_EQ(::mkdir(dir.Path("ro").c_str(), 0700), 0);
    std::ofstream(dir.Path("ro/file")) << "data";
    ASSERT_EQ(::chmod(dir.Path("ro").c_str(), 0500), 0);
    ASSERT_EQ(::mkdir(dir.Path("locked").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.Path("locked/inner").c_str(), 0700), 0);
    std::ofstream(dir.Path("locked/inner/file")) << "data";
    // The inner directory is locked first, because an ordinary user cannot reach it once its
    // parent has mode 0.
    ASSERT_EQ(::chmod(dir.Path("locked/inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.Path("locked").c_str(), 0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

}  // namespace
}  // namespace skelmir::testutil
