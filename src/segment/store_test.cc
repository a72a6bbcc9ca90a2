/*
 * Exercises the store on a real temporary directory, mostly through the StoreTest fixture, and
 * checks both the returned values and what is left on disk: names, modes, inodes and bytes.
 * Refusals are compared by their message text, so rewording an error in the store breaks these
 * tests. Many cases change one thing about an otherwise valid segment, which ties the refusal to
 * the check under test and shows the order in which the checks run.
 */
#include "segment/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "model/canonical.h"
#include "segment/segment_testutil.h"
#include "testutil/fsync_recorder.h"

namespace skelmir::segment {
namespace {

using testing::Exists;
using testing::ListDir;
using testing::ReadFile;
using testing::StoreTest;
using testing::TestBatch;
using testing::TestScope;
using testing::WriteFile;

// Commit, Read and Delete all report this for a directory below the root that is linked or shared;
// Delete also does for one that is missing.
constexpr char kChain[] = "segment directory chain must be private and non-symlinked";

// Success gives an empty string, so a comparison with an expected message also fails when the call
// wrongly succeeds.
std::string ErrorText(const base::Status& s) { return s ? "" : s.error().message(); }
// The text includes the prefixes added by each wrapping layer, such as "decode segment: json:
// ...".
template <typename T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// lstat reports on a link itself rather than its target, and the mask drops the file type bits.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A commit that wrote the file again would rename a new one into place and change this number, so
// an equal inode shows that the file was kept.
ino_t Inode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Returns only standard output. A command that cannot start yields an empty string, which the
// caller sees as a mismatch.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(StoreNewTest, RootRules) {
  // The last three are absolute but change when cleaned: "/a/../b" becomes "/b", while "/a/" and
  // "//a" become "/a".
  for (const char* bad : {"", "relative/data", "/a/../b", "/a/", "//a"}) {
    auto s = Store::New(bad);
    EXPECT_EQ(ErrorText(s), "segment root must be an absolute clean path") << bad;
  }
}

TEST_F(StoreTest, NewRefusesSharedOrLinkedRoot) {
  const std::string shared = root() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0750), 0);
  EXPECT_EQ(ErrorText(Store::New(shared)), "segment root must be a private non-symlink directory");
  // The link leads to the fixture's own private root, so only the link itself can cause the
  // refusal.
  const std::string link = root() + "/link";
  ASSERT_EQ(::symlink(root().c_str(), link.c_str()), 0);
  EXPECT_EQ(ErrorText(Store::New(link)), "segment root must be a private non-symlink directory");
  EXPECT_TRUE(Store::New(root() + "/new/nested"));
  // The intermediate directory must be private too, not just the last one.
  EXPECT_EQ(Mode(root() + "/new"), 0700u);
}

TEST_F(StoreTest, CommitWritesPrivateCanonicalSegment) {
  const model::Batch batch = TestBatch(7);
  auto committed = store().Commit(TestScope(), batch);
  ASSERT_TRUE(committed) << committed.error().message();
  const std::string dir = root() + "/raw/org-1/web-01/caddy.access";
  const std::string bytes = ReadFile(committed->path);
  // The sequence 7 is padded with zeros to 20 digits, and the digest is computed from the file as
  // read back, not taken from the result.
  EXPECT_EQ(committed->path, dir + "/00000000000000000007-" + base::Sha256Hex(bytes) + ".zst");
  EXPECT_EQ(committed->digest, base::Sha256Hex(bytes));
  EXPECT_EQ(committed->compressed, static_cast<int64_t>(bytes.size()));
  const std::string canonical = *model::EncodeBatch(batch);
  EXPECT_EQ(committed->uncompressed, static_cast<int64_t>(canonical.size()));
  EXPECT_EQ(Mode(committed->path), 0600u);
  // Privacy is required at each level, so each directory the commit created is checked.
  for (const char* d :
       {"/raw", "/raw/org-1", "/raw/org-1/web-01", "/raw/org-1/web-01/caddy.access"}) {
    EXPECT_EQ(Mode(root() + d), 0700u) << d;
  }
  // A standard frame: the stock tool reads the canonical bytes back.
  EXPECT_EQ(RunCommand("zstd -dc '" + committed->path + "' 2>/dev/null"), canonical);

  auto read = store().Read(committed->path, committed->digest);
  ASSERT_TRUE(read) << read.error().message();
  // Batches are compared through their canonical encodings, so equal text stands for equal
  // content.
  EXPECT_EQ(*model::EncodeBatch(*read), canonical);
}

TEST_F(StoreTest, CommitIsIdempotent) {
  const Committed first = MustCommit(7);
  const ino_t inode = Inode(first.path);
  const Committed second = MustCommit(7);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Inode(second.path), inode);
  EXPECT_EQ(ListDir(root() + "/raw/org-1/web-01/caddy.access").size(), 1u);  // no temp file
}

TEST_F(StoreTest, CommitEncodedWritesTheSameSegment) {
  const model::Batch batch = TestBatch(7);
  const std::string canonical = *model::EncodeBatch(batch);
  // Measuring names the segment a commit makes, and creates nothing.
  auto measured = store().MeasureEncoded(TestScope(), batch, canonical);
  ASSERT_TRUE(measured) << measured.error().message();
  // Must run before the first commit, which creates this directory.
  EXPECT_FALSE(Exists(root() + "/raw"));
  auto encoded = store().CommitEncoded(TestScope(), batch, canonical);
  ASSERT_TRUE(encoded) << encoded.error().message();
  // This commit encodes the batch itself and meets the file just written. Had its bytes differed
  // under the same name, it would have failed as a collision; under another name, the count below
  // would be 2.
  auto plain = store().Commit(TestScope(), batch);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*encoded, *plain);
  EXPECT_EQ(*measured, *plain);
  EXPECT_EQ(ListDir(root() + "/raw/org-1/web-01/caddy.access").size(), 1u);

  // The same checks before anything is written.
  EXPECT_EQ(ErrorText(store().CommitEncoded(TestScope(), TestBatch(8, "web-01", ".."), canonical)),
            "segment directory path is invalid");
  // Spaces are enough here: the size is checked before anything else looks at the content.
  EXPECT_EQ(ErrorText(store().CommitEncoded(TestScope(), TestBatch(8),
                                            std::string(kMaxDecodedBytes + 1, ' '))),
            "decoded segment exceeds limit");
  // Neither refused call left a segment or a temporary file.
  EXPECT_EQ(ListDir(root() + "/raw/org-1/web-01/caddy.access").size(), 1u);
}

TEST_F(StoreTest, NewDirectoriesAreSyncedInTheirParents) {
  // After a crash, a segment reported committed (or moved to cold) must
  // still be reachable: every directory entry created on its way is synced.
  testutil::DirectorySyncRecorder syncs;
  // The recorder has to exist before this commit, which creates the directories under raw.
  const Committed c = MustCommit(1);
  const std::string cold = root() + "/cold/org-1/logs/web-01/caddy.access/" + base::Base(c.path);
  ASSERT_EQ(ErrorText(store().MoveToCold(c.path, cold, c.digest)), "");
  // Each entry is the parent of a directory made above: the root for raw and cold, raw for org-1,
  // and so on down to web-01 for caddy.access.
  for (const std::string& dir :
       {root(), root() + "/raw", root() + "/raw/org-1", root() + "/raw/org-1/web-01",
        root() + "/cold", root() + "/cold/org-1", root() + "/cold/org-1/logs",
        root() + "/cold/org-1/logs/web-01"}) {
    EXPECT_TRUE(syncs.Synced(dir)) << dir;
  }
}

TEST_F(StoreTest, CommitRefusesCollision) {
  const Committed c = MustCommit(7);
  // The file keeps its name but no longer holds the bytes that a repeated commit produces.
  WriteFile(c.path, "other bytes");
  EXPECT_EQ(ErrorText(store().Commit(TestScope(), TestBatch(7))),
            "existing segment digest collision");
  // The refused commit neither repairs nor replaces the file.
  EXPECT_EQ(ReadFile(c.path), "other bytes");
}

TEST_F(StoreTest, CommitRefusesUnsafeNames) {
  // The "." and ".." organizations pass the scope's validation and are stopped by the component
  // check. The last two cases fail in the validation itself, whose message comes through without a
  // prefix.
  struct Case {
    model::Scope scope;
    model::Batch batch;
    std::string want;
  } cases[] = {
      {TestScope(), TestBatch(1, "web-01", ".."), "segment directory path is invalid"},
      {TestScope(), TestBatch(1, ".", "s"), "segment directory path is invalid"},
      {{".", "p", "e", "s"}, TestBatch(1), "segment directory path is invalid"},
      {{"..", "p", "e", "s"}, TestBatch(1), "segment directory path is invalid"},
      {TestScope(), TestBatch(1, "a/../../x", "s"), "segment directory path is invalid"},
      {TestScope(), TestBatch(1, "web-01", ""), "segment directory path is invalid"},
      {{"org 1", "p", "e", "s"}, TestBatch(1), "organization_id contains an invalid character"},
      {{"o", "p", "e", ""}, TestBatch(1), "service_id length must be between 1 and 128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(store().Commit(c.scope, c.batch)), c.want)
        << c.scope.organization_id << "/" << c.batch.source_id << "/" << c.batch.stream_id;
  }
  // The names are checked before any directory is created.
  EXPECT_FALSE(Exists(root() + "/raw"));
}

TEST_F(StoreTest, CommitAndReadRefuseUnsafeDirectories) {
  const Committed c = MustCommit(1);
  // A source directory open to the group.
  ASSERT_EQ(::chmod((root() + "/raw/org-1/web-01").c_str(), 0750), 0);
  // The commit refuses the directory instead of tightening its mode.
  EXPECT_EQ(ErrorText(store().Commit(TestScope(), TestBatch(2))), kChain);
  // The segment itself is unchanged; the mode of a directory above it is enough for a refusal.
  EXPECT_EQ(ErrorText(store().Read(c.path, c.digest)), kChain);
  // Restored so that the refusals below can come only from the link.
  ASSERT_EQ(::chmod((root() + "/raw/org-1/web-01").c_str(), 0700), 0);

  // A stream directory that is a symbolic link to a private directory.
  const std::string elsewhere = root() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root() + "/raw/org-1/web-01/linked").c_str()), 0);
  EXPECT_EQ(ErrorText(store().Commit(TestScope(), TestBatch(1, "web-01", "linked"))), kChain);
  // Nothing was written through the link.
  EXPECT_TRUE(ListDir(elsewhere).empty());
  // No x.zst exists, so getting the chain error shows that directories are checked before the file
  // is opened.
  EXPECT_EQ(ErrorText(store().Read(root() + "/raw/org-1/web-01/linked/x.zst", c.digest)), kChain);
}

TEST_F(StoreTest, SizeLimits) {
  // A batch whose encoding is one byte over the limit, sized with small
  // batches first: every record but the last is the same, and the last one
  // carries the padding. (Encoding is the costly part, so the batch is
  // encoded in full only once.)
  model::Batch batch = TestBatch(1);
  // A large body keeps the number of records small and makes each record longer than the padding
  // attribute's own syntax.
  batch.records[0].body = std::string(16000, 'b');
  auto size_of = [](const model::Batch& b) { return model::EncodeBatch(b)->size(); };
  const size_t one = size_of(batch);
  batch.records.resize(2, batch.records[0]);
  // The cost of one more record, including the comma that separates it.
  const size_t per_record = size_of(batch) - one;
  batch.records.back().attributes["pad"] = "";
  // What the attribute costs while its value is still empty.
  const size_t pad_overhead = size_of(batch) - one - per_record;
  // Rounded down, so this many records with an empty pad stay below the limit. With a limit of
  // 100, one = 20, per_record = 15 and pad_overhead = 5, this gives 80 / 15 = 5 records.
  const size_t records = (static_cast<size_t>(kMaxDecodedBytes) - one) / per_record;
  // In the same example, 20 + 4 * 15 + 5 = 85 bytes are used before padding.
  const size_t used = one + (records - 1) * per_record + pad_overhead;
  // Each 'p' encodes as one byte, so the example needs 101 - 85 = 16 of them to end one byte over.
  batch.records.back().attributes["pad"] = std::string(kMaxDecodedBytes + 1 - used, 'p');
  // Copied out first, because the resize below drops the padded record.
  model::Observation last = batch.records.back();
  batch.records.resize(1);
  // Fills up with copies of the unpadded record; the saved one then brings the total to `records`.
  batch.records.resize(records - 1, batch.records[0]);
  batch.records.push_back(last);
  EXPECT_EQ(ErrorText(store().Commit(TestScope(), batch)), "decoded segment exceeds limit");
  EXPECT_FALSE(Exists(root() + "/raw"));

  // Reading stops one byte past the decoded limit.
  auto [path, digest] = PlaceSegment(2, std::string(kMaxDecodedBytes + 1, ' '));
  // The run of spaces compresses to a small file with a matching digest, so only the limit on
  // decompressed output can stop this read.
  EXPECT_EQ(ErrorText(store().Read(path, digest)), "decoded segment exceeds limit");

  // A file over the segment size limit is not read at all.
  const std::string big = path.substr(0, path.rfind('/')) + "/big.zst";
  testing::WriteFile(big, "");
  // Extends the empty file to 68157441 bytes without writing data. The digest passed below plays
  // no part, as the length is refused before the checksum.
  ASSERT_EQ(::truncate(big.c_str(), kMaxSegmentBytes + 1), 0);
  EXPECT_EQ(ErrorText(store().Read(big, digest)),
            "read segment: segment is not a bounded regular file");
}

TEST_F(StoreTest, ReadRefusals) {
  const Committed c = MustCommit(3);
  // The root itself is refused because a segment must lie below it. The last path begins with the
  // root's text but names a sibling directory, so a plain string prefix is not enough.
  struct Case {
    std::string path;
    std::string want;
  } escapes[] = {
      {root() + "/../elsewhere", "segment path escapes store"},
      {"/etc/passwd", "segment path escapes store"},
      {root(), "segment path escapes store"},
      {root() + "x/raw/a.zst", "segment path escapes store"},
  };
  for (const Case& e : escapes) {
    EXPECT_EQ(ErrorText(store().Read(e.path, c.digest)), e.want) << e.path;
  }
  EXPECT_EQ(ErrorText(store().Read(c.path, std::string(64, '0'))), "segment checksum mismatch");
  std::string bytes = ReadFile(c.path);
  // Flipping one bit keeps the length, leaving only the checksum to notice the change.
  bytes[bytes.size() / 2] ^= 1;
  WriteFile(c.path, bytes);
  EXPECT_EQ(ErrorText(store().Read(c.path, c.digest)), "segment checksum mismatch");

  // The directory is valid, so the chain check passes and the failure comes from opening the file.
  auto missing = store().Read(c.path + ".gone", c.digest);
  ASSERT_FALSE(missing);
  // The added prefix must not hide the cause: callers can still recognise a missing file.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().message().rfind("read segment: ", 0), 0u);
}

TEST_F(StoreTest, ReadDecodesStrictly) {
  const std::string json = *model::EncodeBatch(TestBatch(4));
  // Drops the closing brace and adds a member, so {"a":1} would become {"a":1,"extra":1}.
  // PlaceSegment returns the digest of what it wrote, so these cases pass the checksum and reach
  // the decoder.
  auto [extra_path, extra_digest] =
      PlaceSegment(4, json.substr(0, json.size() - 1) + ",\"extra\":1}");
  EXPECT_EQ(ErrorText(store().Read(extra_path, extra_digest)),
            "decode segment: json: unknown field \"extra\"");
  // Unknown members are refused inside a record too, not only at the top level.
  auto [nested_path, nested_digest] = PlaceSegment(5, R"({"records":[{"name":"n","x":1}]})");
  EXPECT_EQ(ErrorText(store().Read(nested_path, nested_digest)).rfind("decode segment: ", 0), 0u);
  auto [trailing_path, trailing_digest] = PlaceSegment(6, json + json);
  EXPECT_EQ(ErrorText(store().Read(trailing_path, trailing_digest)),
            "segment contains trailing JSON");
  // Whitespace after the document is not trailing JSON and is accepted.
  auto [space_path, space_digest] = PlaceSegment(7, json + "\n");
  EXPECT_TRUE(store().Read(space_path, space_digest));
}

TEST_F(StoreTest, ReadRefusesSymlinkAndNonFile) {
  const Committed c = MustCommit(3);
  // The link sits in a private directory and leads to a valid segment with the right digest, so
  // only its being a link is at fault.
  const std::string link = c.path + ".link";
  ASSERT_EQ(::symlink(c.path.c_str(), link.c_str()), 0);
  EXPECT_EQ(ErrorText(store().Read(link, c.digest)),
            "read segment: segment is not a bounded regular file");
}

TEST_F(StoreTest, Delete) {
  const Committed c = MustCommit(5);
  EXPECT_EQ(ErrorText(store().Delete(c.path, "abc")), "segment deletion digest is invalid");
  // The name carries the right suffix; only the directory, neither raw nor cold, is wrong.
  EXPECT_EQ(ErrorText(store().Delete(root() + "/organizations/x-" + c.digest + ".zst", c.digest)),
            "segment deletion path is invalid");
  // This digest has the right length but is not the one in the file name.
  EXPECT_EQ(ErrorText(store().Delete(c.path, std::string(64, 'f'))),
            "segment deletion path is invalid");

  // A file whose content does not match is never deleted.
  const std::string bytes = ReadFile(c.path);
  // The name still matches the digest, so the path checks pass and only reading the content
  // reveals the change.
  WriteFile(c.path, "tampered");
  EXPECT_EQ(ErrorText(store().Delete(c.path, c.digest)),
            "verify retired segment: segment checksum mismatch");
  EXPECT_TRUE(Exists(c.path));
  // The original bytes go back so that the next delete can verify them.
  WriteFile(c.path, bytes);

  EXPECT_TRUE(store().Delete(c.path, c.digest));
  EXPECT_FALSE(Exists(c.path));
  EXPECT_TRUE(store().Delete(c.path, c.digest));  // already gone
  // A missing file is fine, but a directory that was never there fails the chain check.
  const std::string gone_dir =
      root() + "/raw/org-1/nobody/s/00000000000000000005-" + c.digest + ".zst";
  EXPECT_EQ(ErrorText(store().Delete(gone_dir, c.digest)), kChain);
}

}  // namespace
}  // namespace skelmir::segment
