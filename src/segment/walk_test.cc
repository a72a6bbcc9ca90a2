/*
 * Exercises walking, reading, listing and archiving on segments committed to a real directory
 * tree. The tests damage that tree in one specific way at a time and compare the full error text,
 * which shows which check refused it and whether the walk's prefix was added. Several tests undo a
 * change before making the next, so their steps depend on their order.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "model/canonical.h"
#include "segment/segment_testutil.h"
#include "segment/store.h"

namespace skelmir::segment {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::StoreTest;
using testing::TestBatch;
using testing::TestScope;
using testing::WriteFile;

// Empty on success, so comparing with an expected message also fails when the call wrongly
// succeeds.
std::string ErrorText(const base::Status& s) { return s ? "" : s.error().message(); }
template <typename T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

class WalkTest : public StoreTest {
 protected:
  std::string StreamDir() const { return root() + "/raw/org-1/web-01/caddy.access"; }

  // Collects what the visitor receives and sorts it by path, because the walk itself promises no
  // order and the tests index into the result. Errors are passed on with their text unchanged.
  base::Result<std::vector<Metadata>> Walk() {
    std::vector<Metadata> seen;
    auto s = store().WalkMetadata([&](const Metadata& m) {
      seen.push_back(m);
      return base::Ok();
    });
    if (!s) return base::Fail(s.error());
    std::sort(seen.begin(), seen.end(),
              [](const Metadata& a, const Metadata& b) { return a.path < b.path; });
    return seen;
  }
};

TEST_F(WalkTest, NoRawDirectoryVisitsNothing) {
  int visits = 0;
  EXPECT_TRUE(store().WalkMetadata([&](const Metadata&) {
    ++visits;
    return base::Ok();
  }));
  EXPECT_EQ(visits, 0);
  // The visitor is checked before the tree is looked at, so null is an error even with nothing to
  // visit.
  EXPECT_EQ(ErrorText(store().WalkMetadata(nullptr)), "segment metadata visitor is required");
}

TEST_F(WalkTest, VisitsEverySegmentAndIgnoresOtherFiles) {
  // Sequences 2 and 10 are chosen for the ordering checks: without zero padding, "10" would sort
  // before "2".
  const Committed a = MustCommit(2);
  const Committed b = MustCommit(10);
  // Another organization, source and stream, so the walk has to cross every directory level. Its
  // path sorts last because org-2 follows org-1.
  auto other = store().Commit({"org-2", "p", "e", "s"}, TestBatch(1, "db-01", "metrics"));
  ASSERT_TRUE(other);
  // Temporary files of an interrupted commit, and other names, are skipped.
  WriteFile(StreamDir() + "/.segment-abc123", "partial");
  WriteFile(StreamDir() + "/notes.txt", "x");

  auto seen = Walk();
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->size(), 3u);
  EXPECT_EQ((*seen)[0],
            (Metadata{"org-1", "web-01", "caddy.access", 2, a.path, a.digest, a.compressed}));
  EXPECT_EQ((*seen)[1].sequence, 10u);
  EXPECT_EQ((*seen)[2], (Metadata{"org-2", "db-01", "metrics", 1, other->path, other->digest,
                                  other->compressed}));

  auto entry = store().ReadEntry((*seen)[1]);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->organization_id, "org-1");
  // ReadEntry has to arrive, from the file alone, at the same record that Commit returned.
  EXPECT_EQ(entry->committed, b);
  EXPECT_EQ(entry->batch, TestBatch(10));

  auto list = store().List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].committed, a);
  EXPECT_EQ((*list)[1].committed, b);
  EXPECT_EQ((*list)[2].committed.path, other->path);
}

// Each case puts one bad entry next to a valid segment, expects its message and removes it again.
// The walk may meet the valid segment first; it goes on from there until it reaches the bad one.
TEST_F(WalkTest, RefusesBadTrees) {
  const Committed c = MustCommit(1);
  const std::string name = c.path.substr(c.path.rfind('/') + 1);
  // Twenty zeros have the right length and parse as a number, so only the test for zero can refuse
  // them.
  const std::string zeros = "00000000000000000000-" + c.digest + ".zst";
  std::string upper = c.digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string nonhex = c.digest;
  // Changing one character to 'g' keeps the length and the lower case, so the name gets as far as
  // the hex check.
  nonhex[0] = 'g';
  struct Case {
    const char* what;
    std::string path;  // a file (or, ending in '/', a directory) to add
    std::string want;
  } cases[] = {
      {"file in organization directory", root() + "/raw/org-1/x.zst",
       "walk raw segments: raw segment path has invalid depth"},
      {"directory in stream directory", StreamDir() + "/deeper/",
       "walk raw segments: raw segment tree has invalid depth"},
      {"zero sequence", StreamDir() + "/" + zeros,
       "walk raw segments: invalid segment sequence \"00000000000000000000\""},
      {"three parts", StreamDir() + "/1-2-3.zst",
       "walk raw segments: invalid segment filename \"1-2-3.zst\""},
      {"short sequence", StreamDir() + "/7-" + c.digest + ".zst",
       "walk raw segments: invalid segment filename \"7-" + c.digest + ".zst\""},
      {"upper-case digest", StreamDir() + "/00000000000000000009-" + upper + ".zst",
       "walk raw segments: invalid segment filename \"00000000000000000009-" + upper + ".zst\""},
      {"non-hex digest", StreamDir() + "/00000000000000000009-" + nonhex + ".zst",
       "walk raw segments: segment filename digest is invalid"},
      {"non-numeric sequence", StreamDir() + "/0000000000000000000x-" + c.digest + ".zst",
       "walk raw segments: invalid segment sequence \"0000000000000000000x\""},
      {"invalid organization", root() + "/raw/org 1/s/t/" + name,
       "walk raw segments: raw segment organization is invalid"},
      {"invalid source", root() + "/raw/org-1/s@/t/" + name,
       "walk raw segments: raw segment source is invalid"},
      {"invalid stream", root() + "/raw/org-1/s/t:t/" + name,
       "walk raw segments: raw segment stream is invalid"},
  };
  for (const Case& k : cases) {
    // A directory case is created whole; for a file case only the part before the last slash is,
    // and the file is written into it.
    const std::string dir = k.path.back() == '/' ? k.path : k.path.substr(0, k.path.rfind('/'));
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    if (k.path.back() != '/') WriteFile(k.path, "x");
    EXPECT_EQ(ErrorText(Walk()), k.want) << k.what;
    std::filesystem::remove_all(k.path);
    // Removing a path that does not exist is no error, so these lines can run after every case.
    std::filesystem::remove_all(root() + "/raw/org-1/s");
    std::filesystem::remove_all(root() + "/raw/org 1");
    // Shows that the tree is good again, so the next case cannot pass or fail because of this one.
    // Empty directories with invalid names may remain: names are checked only once a segment file
    // below them is reached.
    ASSERT_TRUE(Walk()) << k.what;
  }
}

TEST_F(WalkTest, RefusesLinksAndSharedFiles) {
  const Committed c = MustCommit(1);
  // The name lacks .zst on purpose: a plain file called this would be skipped, but a link is
  // refused.
  const std::string link = StreamDir() + "/link";
  ASSERT_EQ(::symlink(c.path.c_str(), link.c_str()), 0);
  EXPECT_EQ(ErrorText(Walk()), "walk raw segments: raw segment tree contains a symlink");
  ASSERT_EQ(::unlink(link.c_str()), 0);

  // Group read permission alone is enough: 0640 & 077 is 040.
  ASSERT_EQ(::chmod(c.path.c_str(), 0640), 0);
  EXPECT_EQ(ErrorText(Walk()),
            "walk raw segments: raw segment must be a private bounded regular file");
  ASSERT_EQ(::chmod(c.path.c_str(), 0600), 0);

  // Now the segment is private again and its directory is not; WalkDirectory refuses it before
  // listing any entry.
  ASSERT_EQ(::chmod(StreamDir().c_str(), 0750), 0);
  EXPECT_EQ(ErrorText(Walk()), "walk raw segments: raw segment directory must be private");
  ASSERT_EQ(::chmod(StreamDir().c_str(), 0700), 0);

  ASSERT_EQ(::chmod((root() + "/raw").c_str(), 0755), 0);
  // The mode of raw/ is caught by the chain check before the walk begins, so the message has no
  // "walk raw segments" prefix.
  EXPECT_EQ(ErrorText(Walk()), "segment directory chain must be private and non-symlinked");
}

// Two segments exist, so a walk that ignored the error would count two visits. Which of them comes
// first does not matter.
TEST_F(WalkTest, VisitorErrorStopsTheWalk) {
  MustCommit(1);
  MustCommit(2);
  int visits = 0;
  const base::Error stop = base::Error::New("stop here");
  auto s = store().WalkMetadata([&](const Metadata&) -> base::Status {
    ++visits;
    return base::Fail(stop);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "walk raw segments: stop here");
  // Wrapping adds text but keeps the original error recognizable to the caller.
  EXPECT_TRUE(base::Is(s.error(), stop));
  EXPECT_EQ(visits, 1);
}

TEST_F(WalkTest, ReadEntryChecksIdentity) {
  const Committed c = MustCommit(7);
  auto seen = Walk();
  ASSERT_TRUE(seen && seen->size() == 1);
  Metadata m = (*seen)[0];

  Metadata stale = m;
  // A size off by one byte stands for a file that changed after the walk.
  stale.compressed += 1;
  EXPECT_EQ(ErrorText(store().ReadEntry(stale)), "segment metadata changed before decode");

  // The same bytes under another sequence's name.
  Metadata moved = m;
  // The name now says 8 while the batch inside says 7. Digest, size and name format are all still
  // valid, so only the comparison with the decoded batch can fail.
  moved.sequence = 8;
  moved.path = StreamDir() + "/" + SegmentFileName(8, c.digest);
  ASSERT_EQ(::rename(c.path.c_str(), moved.path.c_str()), 0);
  EXPECT_EQ(ErrorText(store().ReadEntry(moved)), "segment path does not match batch identity");
  EXPECT_EQ(ErrorText(store().List()),
            "walk raw segments: segment path does not match batch identity");
  // `m` still holds the old path, where no file is left. Only the start of the message is
  // compared, since the rest comes from the system error.
  EXPECT_EQ(ErrorText(store().ReadEntry(m)).rfind("inspect raw segment: ", 0), 0u);

  Metadata outside = m;
  // No such file is needed, because the path is refused before the disk is consulted.
  outside.path = root() + "/cold/x";
  EXPECT_EQ(ErrorText(store().ReadEntry(outside)), "segment path escapes raw store");
}

TEST_F(WalkTest, MoveToCold) {
  const Committed c = MustCommit(3);
  const std::string name = c.path.substr(c.path.rfind('/') + 1);
  const std::string cold = root() + "/cold/org-1/2026/" + name;

  EXPECT_EQ(ErrorText(store().MoveToCold(c.path, cold, "abc")),
            "segment archive digest is invalid");
  const std::string bad = "segment archive path is invalid";
  // Four calls that each break one path rule: a destination outside cold/, the two paths swapped,
  // a changed file name, and a digest of valid length that the name does not carry.
  EXPECT_EQ(ErrorText(store().MoveToCold(c.path, root() + "/raw/x/" + name, c.digest)), bad);
  EXPECT_EQ(ErrorText(store().MoveToCold(cold, c.path, c.digest)), bad);
  EXPECT_EQ(ErrorText(store().MoveToCold(c.path, cold + ".other", c.digest)), bad);
  EXPECT_EQ(ErrorText(store().MoveToCold(c.path, cold, std::string(64, 'e'))), bad);
  // None of the refused calls got as far as creating a directory.
  EXPECT_FALSE(Exists(root() + "/cold"));

  ASSERT_TRUE(store().MoveToCold(c.path, cold, c.digest));
  EXPECT_FALSE(Exists(c.path));
  auto read = store().Read(cold, c.digest);
  ASSERT_TRUE(read) << read.error().message();
  struct stat st;
  ASSERT_EQ(::lstat((root() + "/cold/org-1/2026").c_str(), &st), 0);
  // The move created these directories itself and must have made them private.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Repeating the move (as after a crash between the rename and the syncs)
  // verifies the cold file and succeeds.
  EXPECT_TRUE(store().MoveToCold(c.path, cold, c.digest));
  // A damaged cold file is not accepted as a finished move.
  const std::string bytes = ReadFile(cold);
  // The name still carries the right digest, so only reading the contents reveals the damage.
  WriteFile(cold, "damaged");
  EXPECT_EQ(ErrorText(store().MoveToCold(c.path, cold, c.digest)),
            "recover archived segment: segment checksum mismatch");
  // Put back so that the next step finds an intact cold file.
  WriteFile(cold, bytes);

  // With both files present nothing is overwritten.
  const Committed again = MustCommit(3);
  // Committing the same batch again yields the same path, which is what puts a hot and a cold file
  // of one name side by side.
  EXPECT_EQ(again.path, c.path);
  EXPECT_EQ(ErrorText(store().MoveToCold(c.path, cold, c.digest)),
            "cold segment destination already exists");
  EXPECT_TRUE(Exists(c.path));

  // A hot file that fails verification stays where it is.
  ASSERT_EQ(::unlink(cold.c_str()), 0);
  // The cold file was removed first; otherwise the call would stop at the existing destination and
  // never verify the hot one.
  WriteFile(c.path, "damaged");
  EXPECT_EQ(ErrorText(store().MoveToCold(c.path, cold, c.digest)),
            "verify hot segment: segment checksum mismatch");
  EXPECT_TRUE(Exists(c.path));
  EXPECT_FALSE(Exists(cold));
}

TEST_F(WalkTest, MoveCompletesAfterCrashBetweenSteps) {
  const Committed c = MustCommit(4);
  const std::string name = c.path.substr(c.path.rfind('/') + 1);
  const std::string cold_dir = root() + "/cold/org-1";
  const std::string cold = cold_dir + "/" + name;
  // A move that created the cold directory and renamed the file, then died.
  ASSERT_EQ(::mkdir((root() + "/cold").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(cold_dir.c_str(), 0700), 0);
  // Done by hand to reach the state between rename and syncs: the hot file is gone and the cold
  // one is in place.
  ASSERT_EQ(::rename(c.path.c_str(), cold.c_str()), 0);
  EXPECT_TRUE(store().MoveToCold(c.path, cold, c.digest));
  EXPECT_TRUE(store().Read(cold, c.digest));
  // A move that died before creating anything starts from the beginning.
  const Committed d = MustCommit(5);
  const std::string cold2 = cold_dir + "/" + d.path.substr(d.path.rfind('/') + 1);
  // Here the cold directory already exists, so the move must also accept one it did not create.
  EXPECT_TRUE(store().MoveToCold(d.path, cold2, d.digest));
  // Delete works on an archived segment too, given its cold path and digest.
  EXPECT_TRUE(store().Delete(cold2, d.digest));
  EXPECT_FALSE(Exists(cold2));
}

}  // namespace
}  // namespace skelmir::segment
