#include "tailer/tailer.h"
#include "tailer/tailer_testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentstate/state.h"
#include "testutil/temp_dir.h"

namespace skelmir::tailer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Time kNow = base::Time::Unix(1767225600, 0);

// A request-log line whose correlation ID names it.
std::string Line(const std::string& id) { return R"({"request_id":")" + id + "\"}\n"; }

// A valid request-log line of exactly `bytes` bytes of content (no line feed).
std::string PaddedContent(const std::string& id, size_t bytes) {
  std::string head = R"({"request_id":")" + id + R"(","pad":")";
  std::string line = head + std::string(bytes - head.size() - 2, 'p') + "\"}";
  return line;
}

void Append(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
  ASSERT_TRUE(out.good());
}

// Sets a file's modification time to `sec` seconds after the epoch.
void Touch(const std::string& path, int64_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

void CopyFile(const std::string& from, const std::string& to) {
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << ReadFile(from);
  ASSERT_TRUE(out.good()) << to;
}

std::vector<std::string> Ids(const ReadResult& r) {
  std::vector<std::string> ids;
  for (const auto& o : r.records) ids.push_back(o.correlation_id);
  return ids;
}

class TailerTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.Path("access.log"); }
  Source source() const { return Source{"requestlog_jsonl", path(), {}}; }

  // Reads and keeps the cursor, as the runner does.
  ReadResult Read(int limit = 5000) {
    auto r = tailer_.Read(source(), cursor_, limit, kNow);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    cursor_ = r->cursor;
    return *r;
  }

  testutil::ScopedTempDir dir_;
  Tailer tailer_;
  agentstate::Cursor cursor_;
};

TEST_F(TailerTest, ReadsCompleteLinesAndWaitsForTheRest) {
  Append(path(), Line("a") + Line("b") + Line("c"));
  ReadResult r = Read();
  EXPECT_EQ(r.signal, "logs");
  EXPECT_THAT(Ids(r), ElementsAre("a", "b", "c"));
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(cursor_.offset, st.st_size);
  EXPECT_EQ(cursor_.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(cursor_.inode, static_cast<uint64_t>(st.st_ino));

  // An unfinished line stays unread until its line feed arrives.
  std::string partial = Line("d");
  Append(path(), partial.substr(0, partial.size() - 1));
  r = Read();
  EXPECT_THAT(r.records, IsEmpty());
  EXPECT_EQ(r.signal, "");
  EXPECT_EQ(cursor_.offset, st.st_size);
  Append(path(), "\n" + Line("e"));
  EXPECT_THAT(Ids(Read()), ElementsAre("d", "e"));
  EXPECT_EQ(cursor_.dropped_records, 0u);
}

TEST_F(TailerTest, RecordLimitAndBounds) {
  for (int limit : {0, 5001}) {
    auto r = tailer_.Read(source(), cursor_, limit, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tail batch limit is invalid");
  }
  // No file: nothing, and the cursor stays.
  cursor_.sequence = 7;
  ReadResult none = Read();
  EXPECT_THAT(none.records, IsEmpty());
  EXPECT_EQ(none.cursor, cursor_);

  Append(path(), Line("1") + Line("2") + Line("3") + Line("4") + Line("5"));
  EXPECT_THAT(Ids(Read(3)), ElementsAre("1", "2", "3"));
  EXPECT_EQ(cursor_.offset, static_cast<int64_t>(3 * Line("1").size()));
  EXPECT_THAT(Ids(Read(3)), ElementsAre("4", "5"));
  EXPECT_EQ(cursor_.sequence, 7u);
}

TEST_F(TailerTest, EmptyAndUnusableLinesAreCounted) {
  Append(path(), "\n\r\nnot json\n" + Line("a") + "{\"request_id\":\"b\"}\r\n");
  EXPECT_THAT(Ids(Read()), ElementsAre("a", "b"));
  EXPECT_EQ(cursor_.dropped_records, 3u);
}

TEST_F(TailerTest, OneCarriageReturnBeforeTheLineFeedIsRemoved) {
  // A deployment event is refused beyond 4096 bytes, which shows exactly
  // what the collectors were handed.
  std::string event =
      R"({"version":1,"operation_id":"0123456789abcdef0123456789abcdef","service":"shop",)"
      R"("artifact_digest":")" + std::string(64, 'a') + R"(","commit":")" + std::string(40, 'b') +
      R"(","release_version":"v1","phase":"start","outcome":"ok",)"
      R"("observed_at":"2025-12-31T23:59:00Z")";
  event += std::string(4095 - event.size(), ' ') + "}";
  ASSERT_EQ(event.size(), 4096u);
  Append(path(), event + "\r\n" + event + "\r\r\n" + event + "\n");
  Source vorn{"vorn_events_jsonl", path(), {}};
  auto r = tailer_.Read(vorn, cursor_, 10, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->signal, "deployments");
  EXPECT_EQ(r->records.size(), 2u);
  EXPECT_EQ(r->cursor.dropped_records, 1u);
}

TEST_F(TailerTest, LongestLineIsKeptAndLongerOnesDroppedOnce) {
  Append(path(), PaddedContent("max", 1048576) + "\n" + PaddedContent("over", 1048577) + "\n" +
                     Line("after"));
  ReadResult r = Read();
  EXPECT_THAT(Ids(r), ElementsAre("max", "after"));
  EXPECT_EQ(cursor_.dropped_records, 1u);
  EXPECT_FALSE(cursor_.discarding_line);
  EXPECT_EQ(cursor_.offset, 1048577 + 1048578 + static_cast<int64_t>(Line("after").size()));
}

TEST_F(TailerTest, UnterminatedOverlongLineIsSkippedAcrossCalls) {
  Append(path(), Line("a") + std::string(2 * 1048576, 'x'));
  ReadResult r = Read();
  EXPECT_THAT(Ids(r), ElementsAre("a"));
  EXPECT_TRUE(cursor_.discarding_line);
  EXPECT_EQ(cursor_.offset, static_cast<int64_t>(Line("a").size() + 2 * 1048576));
  EXPECT_EQ(cursor_.dropped_records, 0u);

  Append(path(), std::string(1000, 'y'));
  EXPECT_THAT(Read().records, IsEmpty());
  EXPECT_TRUE(cursor_.discarding_line);

  Append(path(), "zz\n" + Line("b"));
  EXPECT_THAT(Ids(Read()), ElementsAre("b"));
  EXPECT_FALSE(cursor_.discarding_line);
  EXPECT_EQ(cursor_.dropped_records, 1u);
}

TEST_F(TailerTest, OneCallConsumesAtMostItsBudget) {
  // 10 MiB of lines the collectors refuse, so only the byte budget stops a
  // call.
  const std::string bad = std::string(1023, 'x') + "\n";
  std::string data;
  for (int i = 0; i < 10 * 1024; ++i) data += bad;
  Append(path(), data);
  int64_t previous = 0;
  int calls = 0;
  while (cursor_.offset < static_cast<int64_t>(data.size())) {
    ASSERT_LT(++calls, 10);
    ReadResult r = Read();
    int64_t step = cursor_.offset - previous;
    previous = cursor_.offset;
    EXPECT_LE(step, kReadBudgetBytes + static_cast<int64_t>(kReadBufferBytes));
    if (cursor_.offset < static_cast<int64_t>(data.size())) { EXPECT_GE(step, kReadBudgetBytes); }
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(cursor_.dropped_records, 10u * 1024u);
}

TEST_F(TailerTest, RenameRotationDrainsTheOldFileFirst) {
  Append(path(), Line("o1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("o1"));
  Append(path(), Line("o2") + "{\"request_id\":\"cut");  // last line never finished
  ASSERT_EQ(rename(path().c_str(), dir_.Path("access.log.1").c_str()), 0);
  Append(path(), Line("n1"));

  // A tailer that did not hold the file finds it by its identity.
  Tailer fresh;
  auto r = fresh.Read(source(), cursor_, 5000, kNow);
  ASSERT_TRUE(r);
  EXPECT_THAT(Ids(*r), ElementsAre("o2", "n1"));
  EXPECT_EQ(r->cursor.discontinuities, 0u);
  EXPECT_EQ(r->cursor.dropped_records, 1u);
  EXPECT_EQ(r->cursor.offset, static_cast<int64_t>(Line("n1").size()));

  // The same through the held descriptor.
  r = tailer_.Read(source(), cursor_, 5000, kNow);
  ASSERT_TRUE(r);
  EXPECT_THAT(Ids(*r), ElementsAre("o2", "n1"));
  EXPECT_EQ(r->cursor.dropped_records, 1u);
}

TEST_F(TailerTest, RotatedFileWithMoreLinesThanTheLimit) {
  Append(path(), Line("o1"));
  Read();
  Append(path(), Line("o2") + Line("o3") + Line("o4"));
  ASSERT_EQ(rename(path().c_str(), dir_.Path("access.log.1").c_str()), 0);
  Append(path(), Line("n1"));
  EXPECT_THAT(Ids(Read(2)), ElementsAre("o2", "o3"));
  EXPECT_THAT(Ids(Read(2)), ElementsAre("o4", "n1"));
  EXPECT_THAT(Read(2).records, IsEmpty());
  EXPECT_EQ(cursor_.discontinuities, 0u);
}

TEST_F(TailerTest, RenameAndDeleteLosesNothing) {
  Append(path(), Line("o1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("o1"));
  // The web server's own rotation: rename, new file, compress and delete the
  // renamed one, all before the next cycle.
  Append(path(), Line("o2") + Line("o3"));
  ASSERT_EQ(rename(path().c_str(), dir_.Path("access.log.1").c_str()), 0);
  Append(path(), Line("n1"));
  ASSERT_EQ(unlink(dir_.Path("access.log.1").c_str()), 0);
  EXPECT_THAT(Ids(Read()), ElementsAre("o2", "o3", "n1"));
  EXPECT_EQ(cursor_.discontinuities, 0u);
  EXPECT_EQ(cursor_.dropped_records, 0u);
}


// The web server's rotation: the file at the path renamed to `rotated`,
// then, when `compress`, a compressed copy made and the renamed file
// deleted; a new file at the path. Files keep the times of their writes.
void Rotate(const std::string& path, const std::string& rotated, bool compress) {
  ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
  if (compress) Compress(rotated);
  Append(path, "");
}

TEST_F(TailerTest, RotatedFilesStillPresentAreReadInOrder) {
  // Files beside the log that are not its rotated copies, or older ones.
  Append(dir_.Path("access-2025-12-31T00-00-00.000.log"), Line("old"));
  Touch(dir_.Path("access-2025-12-31T00-00-00.000.log"), 500);
  Append(dir_.Path("access-other.log"), Line("other"));
  Append(dir_.Path("error.log"), Line("error"));
  Append(path(), Line("a1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("a1"));

  // Three rotations before the next read; none of the copies is compressed.
  Append(path(), Line("a2"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-01.000.log"), false);
  Append(path(), Line("b1"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-02.000.log"), false);
  Append(path(), Line("c1") + Line("c2"));
  Rotate(path(), dir_.Path("access.log.1"), false);  // another naming
  Append(path(), Line("d1"));
  EXPECT_THAT(Ids(Read(2)), ElementsAre("a2", "b1"));
  EXPECT_THAT(Ids(Read(2)), ElementsAre("c1", "c2"));
  EXPECT_THAT(Ids(Read(2)), ElementsAre("d1"));
  EXPECT_THAT(Read().records, IsEmpty());
  EXPECT_EQ(cursor_.discontinuities, 0u);
}

TEST_F(TailerTest, RotatedFilesGoneBeforeTheReadAreCountedOnceEach) {
  Append(dir_.Path("access-2025-12-31T00-00-00.000.log.gz"), "older");
  Touch(dir_.Path("access-2025-12-31T00-00-00.000.log.gz"), 500);
  Append(path(), Line("a1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("a1"));
  // One rotation with compression: the held file is drained, nothing lost.
  Append(path(), Line("a2"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-01.000.log"), true);
  Append(path(), Line("b1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("a2", "b1"));
  EXPECT_EQ(cursor_.discontinuities, 0u);

  // Three rotations with compression: the middle two files are gone.
  Append(path(), Line("b2"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-02.000.log"), true);
  Append(path(), Line("lost1"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-03.000.log"), true);
  Append(path(), Line("lost2"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-04.000.log"), true);
  Append(path(), Line("e1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("b2", "e1"));
  EXPECT_EQ(cursor_.discontinuities, 2u);
  EXPECT_EQ(cursor_.dropped_records, 0u);

  Append(path(), Line("e2"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-05.000.log"), true);
  Append(path(), Line("f1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("e2", "f1"));
  EXPECT_EQ(cursor_.discontinuities, 2u);
}

TEST_F(TailerTest, RotatedFilesStayOpenUntilTheCursorMovesOn) {
  // The spool was full: the caller keeps its cursor in the old file, which
  // meanwhile is compressed away. The same lines are read again.
  Append(path(), Line("a1"));
  Read();
  Append(path(), Line("a2") + Line("a3"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-01.000.log"), false);
  Append(path(), Line("b1"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-02.000.log"), false);
  Append(path(), Line("c1"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = tailer_.Read(source(), cursor_, 5000, kNow);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(Ids(*r), ElementsAre("a2", "a3", "b1", "c1"));
    EXPECT_EQ(r->cursor.discontinuities, 0u);
    for (const char* name : {"access-2026-01-01T00-00-01.000.log", "access-2026-01-01T00-00-02.000.log"}) {
      unlink(dir_.Path(name).c_str());
    }
  }
  EXPECT_THAT(Ids(Read()), ElementsAre("a2", "a3", "b1", "c1"));
  EXPECT_THAT(Read().records, IsEmpty());
}

TEST_F(TailerTest, ManyRotationsAreReadThroughABoundedChain) {
  Append(path(), Line("a0"));
  Read();
  // Numbers that grow with the files' age tell nothing of their order here:
  // the rotations are a millisecond apart.
  const struct timespec start = StatOf(path()).st_mtim;
  std::vector<std::string> want;
  for (int i = 1; i <= 100; ++i) {
    want.push_back("r" + std::to_string(i));
    Append(path(), Line(want.back()));
    const int64_t ns = start.tv_nsec + int64_t{i} * 1000000;
    const struct timespec t = {start.tv_sec + ns / 1000000000, ns % 1000000000};
    const struct timespec at[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), at, 0), 0);
    Rotate(path(), dir_.Path("access.log." + std::to_string(i)), false);
  }
  want.push_back("last");
  Append(path(), Line("last"));
  // A caller that cannot store its cursor sees the same first lines again.
  auto stale = tailer_.Read(source(), cursor_, 5000, kNow);
  ASSERT_TRUE(stale);
  ASSERT_GE(stale->records.size(), 10u);
  EXPECT_EQ(Ids(*stale)[0], "r1");
  std::vector<std::string> got;
  for (int call = 0; call < 10; ++call) {
    for (const std::string& id : Ids(Read())) got.push_back(id);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(cursor_.discontinuities, 0u);
}

TEST_F(TailerTest, ReplacedFileWithoutTraceIsADiscontinuity) {
  Append(path(), Line("o1"));
  Read();
  Append(path(), Line("lost"));
  ASSERT_EQ(rename(path().c_str(), dir_.Path("access.log.1").c_str()), 0);
  Append(path(), Line("n1"));
  ASSERT_EQ(unlink(dir_.Path("access.log.1").c_str()), 0);
  Tailer fresh;  // holds nothing, as after a restart of the agent
  auto r = fresh.Read(source(), cursor_, 5000, kNow);
  ASSERT_TRUE(r);
  EXPECT_THAT(Ids(*r), ElementsAre("n1"));
  EXPECT_EQ(r->cursor.discontinuities, 1u);
}

TEST_F(TailerTest, Truncation) {
  Append(path(), Line("a") + Line("b"));
  Read();
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  Append(path(), Line("c"));
  EXPECT_THAT(Ids(Read()), ElementsAre("c"));
  EXPECT_EQ(cursor_.discontinuities, 1u);

  // Truncated and refilled past the offset between two calls: its first
  // bytes are not the ones read, so it is read from its start.
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  Append(path(), Line("x") + Line("y") + Line("z"));
  EXPECT_THAT(Ids(Read()), ElementsAre("x", "y", "z"));
  EXPECT_EQ(cursor_.discontinuities, 2u);

  // A cursor stored without a fingerprint cannot tell and reads on from its
  // offset.
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  Append(path(), Line("p") + Line("q") + Line("r") + Line("s"));
  cursor_.fingerprint = 0;
  cursor_.fingerprint_bytes = 0;
  EXPECT_THAT(Ids(Read()), ElementsAre("s"));
  EXPECT_EQ(cursor_.discontinuities, 2u);
  // From then on it has one.
  EXPECT_GT(cursor_.fingerprint_bytes, 0);
}

TEST_F(TailerTest, OnlyRegularFilesAreOpened) {
  ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
  auto fifo = tailer_.Read(source(), cursor_, 10, kNow);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "collector source must be a regular file");
  ASSERT_EQ(unlink(path().c_str()), 0);

  Append(dir_.Path("target.log"), Line("t"));
  ASSERT_EQ(symlink(dir_.Path("target.log").c_str(), path().c_str()), 0);
  auto link = tailer_.Read(source(), cursor_, 10, kNow);
  ASSERT_FALSE(link);
  EXPECT_TRUE(base::Is(link.error(), base::ErrSymlink)) << link.error().message();
  ASSERT_EQ(unlink(path().c_str()), 0);

  // A named pipe beside the log is passed over by the rotation search (an
  // open would wait for a writer).
  Append(path(), Line("o1"));
  Read();
  Append(path(), Line("o2"));
  ASSERT_EQ(mkfifo(dir_.Path("a-pipe").c_str(), 0600), 0);
  ASSERT_EQ(rename(path().c_str(), dir_.Path("b-rotated").c_str()), 0);
  Append(path(), Line("n1"));
  Tailer fresh;
  auto r = fresh.Read(source(), cursor_, 10, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(Ids(*r), ElementsAre("o2", "n1"));
}

TEST_F(TailerTest, RotationSearchHasAnEntryLimit) {
  Append(path(), Line("o1"));
  Read();
  ASSERT_EQ(rename(path().c_str(), dir_.Path("old").c_str()), 0);
  Append(path(), Line("n1"));
  for (int i = 0; i < 4095; ++i) {
    int fd = open(dir_.Path("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  Tailer fresh;
  auto r = fresh.Read(source(), cursor_, 10, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "collector directory exceeds safe entry limit");
  // 4096 entries are still searched.
  ASSERT_EQ(unlink(dir_.Path("f0").c_str()), 0);
  r = fresh.Read(source(), cursor_, 10, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(Ids(*r), ElementsAre("n1"));
}


TEST_F(TailerTest, AFileThatReusesTheInodeIsANewFile) {
  Append(path(), Line("a1") + Line("a2"));
  Read();
  ASSERT_GT(cursor_.fingerprint_bytes, 0);
  // The agent stopped; its file got one more line, was deleted, and a new
  // file took the freed inode number (ext4 gives it at once): the cursor
  // names the new file's identity, but not its first bytes.
  agentstate::Cursor stopped = cursor_;
  Append(path(), Line("lost"));
  ASSERT_EQ(unlink(path().c_str()), 0);
  Append(path(), Line("n1") + Line("n2") + Line("n3") + Line("n4"));
  struct stat st = StatOf(path());
  stopped.device = st.st_dev;
  stopped.inode = st.st_ino;
  auto r = Tailer().Read(source(), stopped, 5000, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(Ids(*r), ElementsAre("n1", "n2", "n3", "n4"));
  EXPECT_EQ(r->cursor.discontinuities, 1u);

  // A cursor written before fingerprints keeps reading from its offset,
  // and takes the file's fingerprint and time even without new lines.
  stopped.fingerprint = 0;
  stopped.fingerprint_bytes = 0;
  stopped.modified_ns = 0;
  r = Tailer().Read(source(), stopped, 5000, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(Ids(*r), ElementsAre("n3", "n4"));
  EXPECT_EQ(r->cursor.discontinuities, 0u);
  agentstate::Cursor upgraded = r->cursor;
  upgraded.fingerprint_bytes = 0;
  upgraded.modified_ns = 0;
  r = Tailer().Read(source(), upgraded, 5000, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->records, IsEmpty());
  EXPECT_EQ(r->cursor.fingerprint_bytes, static_cast<int64_t>(4 * Line("n1").size()));
  EXPECT_EQ(r->cursor.modified_ns, st.st_mtim.tv_sec * base::kSecond + st.st_mtim.tv_nsec);
}

TEST_F(TailerTest, CopyThenTruncateReadsTheRestFromTheCopy) {
  Append(path(), Line("a1") + Line("a2"));
  Read();
  Append(path(), Line("a3") + Line("a4"));
  CopyFile(path(), dir_.Path("access.log.1"));
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  Append(path(), Line("b1"));
  // The caller could not store the first result (a full spool) and the copy
  // was compressed meanwhile: the held copy gives the same lines again.
  auto first = tailer_.Read(source(), cursor_, 5000, kNow);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(Ids(*first), ElementsAre("a3", "a4", "b1"));
  Compress(dir_.Path("access.log.1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("a3", "a4", "b1"));
  EXPECT_EQ(cursor_.discontinuities, 0u);
  EXPECT_EQ(cursor_.inode, static_cast<uint64_t>(StatOf(path()).st_ino));

  // Truncated and written past the cursor's offset before the next read.
  Append(path(), Line("b2"));
  CopyFile(path(), dir_.Path("access.log.1"));
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  Append(path(), Line("c1") + Line("c2") + Line("c3") + Line("c4"));
  EXPECT_THAT(Ids(Read()), ElementsAre("b2", "c1", "c2", "c3", "c4"));
  EXPECT_EQ(cursor_.discontinuities, 0u);

  // Two rotations between reads: the older copy renamed to ".2", a new
  // copy at ".1"; both are read, in order of their change.
  const int64_t later = time(nullptr) + 10;
  Append(path(), Line("c5"));
  ASSERT_EQ(rename(dir_.Path("access.log.1").c_str(), dir_.Path("access.log.2").c_str()), 0);
  CopyFile(path(), dir_.Path("access.log.1"));
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  Append(path(), Line("d1"));
  Touch(dir_.Path("access.log.1"), later);
  ASSERT_EQ(rename(dir_.Path("access.log.1").c_str(), dir_.Path("access.log.2").c_str()), 0);
  CopyFile(path(), dir_.Path("access.log.1"));
  Touch(dir_.Path("access.log.1"), later + 10);
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  Append(path(), Line("e1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("c5", "d1", "e1"));
  EXPECT_EQ(cursor_.discontinuities, 0u);

  // The copy compressed before the read: its rest is gone.
  Append(path(), Line("gone"));
  CopyFile(path(), dir_.Path("access.log.0"));
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  Compress(dir_.Path("access.log.0"));
  Append(path(), Line("f1"));
  EXPECT_THAT(Ids(Read()), ElementsAre("f1"));
  EXPECT_EQ(cursor_.discontinuities, 1u);
}

TEST_F(TailerTest, ARenamedFileIsReadUntilItStopsGrowing) {
  Tailer tailer(2 * base::kSecond);
  const int64_t t0 = kNow.Unix();
  auto read_at = [&](int64_t millis) {
    auto r = tailer.Read(source(), cursor_, 5000, kNow.Add(millis * base::kMillisecond));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return std::vector<std::string>{};
    cursor_ = r->cursor;
    return Ids(*r);
  };
  Append(path(), Line("o1"));
  EXPECT_THAT(read_at(0), ElementsAre("o1"));
  const uint64_t old_inode = cursor_.inode;

  // Renamed and a new file created; the application goes on writing to the
  // renamed file until it reopens its log.
  ASSERT_EQ(rename(path().c_str(), dir_.Path("access.log.1").c_str()), 0);
  Append(path(), Line("n1"));
  Append(dir_.Path("access.log.1"), Line("o2"));
  Touch(dir_.Path("access.log.1"), t0);
  EXPECT_THAT(read_at(500), ElementsAre("o2"));
  Append(dir_.Path("access.log.1"), Line("o3"));
  Touch(dir_.Path("access.log.1"), t0 + 1);
  EXPECT_THAT(read_at(2500), ElementsAre("o3"));
  EXPECT_EQ(cursor_.inode, old_inode);
  EXPECT_THAT(read_at(3000), ElementsAre("n1"));
  EXPECT_NE(cursor_.inode, old_inode);

  // A modification time ahead of the clock: the file is left once its size
  // has stood still for the grace period between calls.
  ASSERT_EQ(rename(path().c_str(), dir_.Path("access.log.2").c_str()), 0);
  Touch(dir_.Path("access.log.2"), t0 + 3600);
  Append(path(), Line("m1"));
  EXPECT_THAT(read_at(4000), IsEmpty());
  EXPECT_THAT(read_at(5000), IsEmpty());
  EXPECT_THAT(read_at(6000), ElementsAre("m1"));
  EXPECT_EQ(cursor_.discontinuities, 0u);
}

// logrotate's numbered rotation keeping 5 generations: the older copies
// shift up by one, the file becomes ".1" and a new file takes its place;
// ".1" is compressed at once, or (`delay`) a rotation later as ".2.gz".
void RotateNumbered(const std::string& path, bool delay) {
  auto name = [&](int n, bool gz) { return path + "." + std::to_string(n) + (gz ? ".gz" : ""); };
  unlink(name(5, true).c_str());
  for (int n = 4; n >= 1; --n) rename(name(n, true).c_str(), name(n + 1, true).c_str());
  if (delay && rename(name(1, false).c_str(), name(2, false).c_str()) == 0)
    Compress(name(2, false));
  ASSERT_EQ(rename(path.c_str(), name(1, false).c_str()), 0);
  Append(path, "");
  if (!delay) Compress(name(1, false));
}


TEST_F(TailerTest, FilesCompressedUnderKnownNamesBeforeTheReadAreCounted) {
  for (bool delay : {false, true}) {
    SCOPED_TRACE(delay ? "compressed a rotation later" : "compressed at once");
    testutil::ScopedTempDir dir;
    const std::string log = dir.Path("access.log");
    Source source{"requestlog_jsonl", log, {}};
    Tailer tailer;
    agentstate::Cursor cursor;
    auto read = [&]() {
      auto r = tailer.Read(source, cursor, 5000, kNow);
      EXPECT_TRUE(r) << r.error().message();
      if (!r) return std::vector<std::string>{};
      cursor = r->cursor;
      return Ids(*r);
    };
    // Rotates, then writes `line` to the new file.
    auto rotate_then = [&](const std::string& line) {
      RotateNumbered(log, delay);
      Append(log, Line(line));
    };
    // Generations from before the agent started.
    for (int n = 1; n <= 3; ++n) Append(log + "." + std::to_string(n) + ".gz", "old");
    Append(log, Line("a1"));
    EXPECT_THAT(read(), ElementsAre("a1"));
    Append(log, Line("a2"));
    rotate_then("b1");
    EXPECT_THAT(read(), ElementsAre("a2", "b1"));
    EXPECT_EQ(cursor.discontinuities, 0u);

    Append(log, Line("b2"));
    rotate_then("c1");
    rotate_then("d1");
    if (delay) {  // c's file still waits as ".1"
      EXPECT_THAT(read(), ElementsAre("b2", "c1", "d1"));
      EXPECT_EQ(cursor.discontinuities, 0u);
      Append(log, Line("d2"));
      rotate_then("lost");
      rotate_then("f1");
      rotate_then("g1");
      EXPECT_THAT(read(), ElementsAre("d2", "f1", "g1"));
    } else {
      EXPECT_THAT(read(), ElementsAre("b2", "d1"));
    }
    EXPECT_EQ(cursor.discontinuities, 1u);
  }
}

TEST_F(TailerTest, AfterARestartNewerRotatedFilesComeFirst) {
  Append(dir_.Path("access-2025-12-31T00-00-00.000.log"), Line("older"));
  Touch(dir_.Path("access-2025-12-31T00-00-00.000.log"), 500);
  Append(path(), Line("a1"));
  Touch(path(), 1000);
  EXPECT_THAT(Ids(Read()), ElementsAre("a1"));
  EXPECT_EQ(cursor_.modified_ns, 1000 * base::kSecond);

  // The agent was killed; the log got one more line and rotated twice: the
  // first file was compressed and deleted, the second is still there.
  Append(path(), Line("lost"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-01.000.log"), true);
  Append(path(), Line("b1"));
  Rotate(path(), dir_.Path("access-2026-01-01T00-00-02.000.log"), false);
  Append(path(), Line("c1"));
  auto r = Tailer().Read(source(), cursor_, 5000, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(Ids(*r), ElementsAre("b1", "c1"));
  EXPECT_EQ(r->cursor.discontinuities, 1u);

  // The same when a newer file took the deleted file's inode and was
  // rotated in turn: found by its identity, it is told apart by its bytes.
  agentstate::Cursor reused = cursor_;
  struct stat st = StatOf(dir_.Path("access-2026-01-01T00-00-02.000.log"));
  reused.device = st.st_dev;
  reused.inode = st.st_ino;
  r = Tailer().Read(source(), reused, 5000, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(Ids(*r), ElementsAre("b1", "c1"));
  EXPECT_EQ(r->cursor.discontinuities, 1u);

  // A cursor without the time of its last read has only the file at the
  // path.
  agentstate::Cursor untimed = cursor_;
  untimed.modified_ns = 0;
  r = Tailer().Read(source(), untimed, 5000, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(Ids(*r), ElementsAre("c1"));
  EXPECT_EQ(r->cursor.discontinuities, 1u);
}

// A log in a directory of its own, rotated as logrotate and web servers do,
// and read as the runner reads it. Modification times are set relative to
// kNow: files are written `age` seconds before it unless told otherwise, and
// a new file, a copy or a truncation takes the time of the last write.
class RotatingLog {
 public:
  explicit RotatingLog(base::Duration grace = 0) : tailer_(grace) {}

  std::string Path(const std::string& name = "") const {
    return dir_.Path(name.empty() ? "app.log" : "app.log" + name);
  }
  // Appends one line per id to the log (or to the file named by `suffix`).
  void Write(std::initializer_list<std::string> ids, const std::string& suffix = "",
             int64_t age = 100) {
    for (const std::string& id : ids) Append(Path(suffix), Line(id));
    last_write_ = std::max(last_write_, kNow.Unix() - age);
    Touch(Path(suffix), kNow.Unix() - age);
  }
  // Reads at `millis` after kNow; the cursor is kept unless `store` is
  // false (a full spool).
  std::vector<std::string> Read(int64_t millis = 0, bool store = true, int limit = 5000) {
    auto r = tailer_.Read(source(), cursor, limit, kNow.Add(millis * base::kMillisecond));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    if (store) cursor = r->cursor;
    return Ids(*r);
  }
  // As after a restart of the agent: a new tailer with the stored cursor.
  void Restart(base::Duration grace = 0) { tailer_ = Tailer(grace); }

  // Numbered names keeping five: ".4" to ".5" and so on, the log to ".1";
  // compressed at once, or (`delay`) ".1" is compressed as it becomes ".2".
  void Numbered(bool compress, bool delay = false) {
    const std::string gz = compress ? ".gz" : "";
    unlink(Path(".5" + gz).c_str());
    for (int n = 4; n >= 2; --n) {
      rename(Path("." + std::to_string(n) + gz).c_str(), Path("." + std::to_string(n + 1) + gz).c_str());
    }
    if (delay) {
      if (rename(Path(".1").c_str(), Path(".2").c_str()) == 0) Compress(Path(".2"));
    } else {
      rename(Path(".1" + gz).c_str(), Path(".2" + gz).c_str());
    }
    ASSERT_EQ(rename(Path().c_str(), Path(".1").c_str()), 0);
    if (compress && !delay) Compress(Path(".1"));
    Create();
  }
  // Copy then truncate, the copy at ".1" (the older one moved to ".2").
  void CopyTruncate(bool compress) {
    rename(Path(".1").c_str(), Path(".2").c_str());
    CopyFile(Path(), Path(".1"));
    Touch(Path(".1"), last_write_);
    Truncate();
    if (compress) Compress(Path(".1"));
  }
  // Empties the log.
  void Truncate() {
    ASSERT_EQ(truncate(Path().c_str(), 0), 0);
    Touch(Path(), last_write_);
  }
  // A new empty log.
  void Create() {
    Append(Path(), "");
    Touch(Path(), last_write_);
  }
  // Numbered names keeping every generation: ".n" to ".n+1" from the
  // highest down, the log to ".1", a new empty log.
  void Shift() {
    int highest = 0;
    while (access(Path("." + std::to_string(highest + 1)).c_str(), F_OK) == 0) ++highest;
    for (int n = highest; n >= 1; --n) {
      ASSERT_EQ(rename(Path("." + std::to_string(n)).c_str(), Path("." + std::to_string(n + 1)).c_str()), 0);
    }
    ASSERT_EQ(rename(Path().c_str(), Path(".1").c_str()), 0);
    Create();
  }
  // A dated name ("app.log-<n>"), compressed at once when `compress`.
  void Dated(int n, bool compress) {
    const std::string dated = Path("-2026010" + std::to_string(n));
    ASSERT_EQ(rename(Path().c_str(), dated.c_str()), 0);
    if (compress) Compress(dated);
    Create();
  }

  agentstate::Cursor cursor;

 private:
  Source source() const { return Source{"requestlog_jsonl", Path(), {}}; }
  testutil::ScopedTempDir dir_;
  Tailer tailer_;
  int64_t last_write_ = kNow.Unix() - 100;
};

TEST(RotationEdgeTest, ACopyThenTruncateWhileAnEarlierCopyIsReadIsFound) {
  for (bool store : {true, false}) {
    SCOPED_TRACE(store ? "results stored" : "reads waiting on a full spool");
    RotatingLog log(2 * base::kSecond);
    log.Write({"a1", "a2", "a3"});
    EXPECT_THAT(log.Read(), ElementsAre("a1", "a2", "a3"));
    log.Write({"a4", "a5", "a6"});
    log.CopyTruncate(false);
    Touch(log.Path(".1"), kNow.Unix());  // copied just now: kept for the grace period
    log.Write({"b1", "b2", "b3"});
    EXPECT_THAT(log.Read(500, store), ElementsAre("a4", "a5", "a6"));
    // While the first copy is read (or the result waits), the log is
    // copied and truncated again.
    log.CopyTruncate(false);
    Touch(log.Path(".1"), kNow.Unix() + 1);
    log.Write({"c1"});
    std::vector<std::string> want = {"b1", "b2", "b3", "c1"};
    if (!store) want.insert(want.begin(), {"a4", "a5", "a6"});
    EXPECT_EQ(log.Read(3000), want);
    EXPECT_THAT(log.Read(4000), IsEmpty());
    EXPECT_EQ(log.cursor.discontinuities, 0u);
  }
}

TEST(RotationEdgeTest, AFileWaitingBehindARotatedOneAndTruncatedIsCounted) {
  for (bool store : {true, false}) {
    SCOPED_TRACE(store ? "results stored" : "reads waiting on a full spool");
    RotatingLog log(2 * base::kSecond);
    log.Write({"a1"});
    EXPECT_THAT(log.Read(), ElementsAre("a1"));
    log.Write({"a2"});
    ASSERT_EQ(rename(log.Path().c_str(), log.Path(".1").c_str()), 0);
    Touch(log.Path(".1"), kNow.Unix());
    log.Write({"lost"});
    EXPECT_THAT(log.Read(500, store), ElementsAre("a2"));
    log.Truncate();
    log.Write({"b1"});
    if (store) {
      EXPECT_THAT(log.Read(3000), ElementsAre("b1"));
      EXPECT_EQ(log.cursor.discontinuities, 1u);
    } else {
      // The stored cursor learns of the rotation only now, and never knew
      // the line that went.
      EXPECT_THAT(log.Read(3000), ElementsAre("a2"));
      EXPECT_THAT(log.Read(5000), ElementsAre("b1"));
      EXPECT_EQ(log.cursor.discontinuities, 0u);
    }
  }
}

TEST(RotationEdgeTest, FilesLastWrittenInOneClockTickAreToldApart) {
  {
    SCOPED_TRACE("rotated while read");
    RotatingLog log;
    log.Write({"a1"}, "", 50);
    EXPECT_THAT(log.Read(), ElementsAre("a1"));
    ASSERT_EQ(rename(log.Path().c_str(), log.Path(".1").c_str()), 0);
    log.Write({"b1"}, "", 50);
    EXPECT_THAT(log.Read(), ElementsAre("b1"));
    ASSERT_EQ(rename(log.Path(".1").c_str(), log.Path(".2").c_str()), 0);
    ASSERT_EQ(rename(log.Path().c_str(), log.Path(".1").c_str()), 0);
    log.Write({"c1"}, "", 50);
    EXPECT_THAT(log.Read(), ElementsAre("c1"));
    EXPECT_EQ(log.cursor.discontinuities, 0u);
  }
  {
    SCOPED_TRACE("after a restart whose cursor file is gone");
    RotatingLog log;
    log.Write({"a1"}, "", 50);
    EXPECT_THAT(log.Read(), ElementsAre("a1"));
    // Stopped; the log rotated twice in the same clock tick as its last
    // read, the cursor's file compressed and removed.
    log.Dated(1, true);
    log.Write({"b1"}, "", 50);
    log.Dated(2, false);
    log.Write({"c1"});
    log.Restart();
    EXPECT_THAT(log.Read(), ElementsAre("b1", "c1"));
    EXPECT_EQ(log.cursor.discontinuities, 0u);
  }
}

TEST(RotationEdgeTest, ATruncationInADirectoryTooLargeToListIsReadFromItsStart) {
  RotatingLog log;
  log.Write({"a1", "a2"});
  EXPECT_THAT(log.Read(), ElementsAre("a1", "a2"));
  for (int i = 0; i < 5000; ++i) {
    int fd = open(log.Path(".x" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  log.Truncate();
  log.Write({"b1"});
  EXPECT_THAT(log.Read(), ElementsAre("b1"));
  EXPECT_EQ(log.cursor.discontinuities, 1u);
  log.Write({"b2"});
  EXPECT_THAT(log.Read(), ElementsAre("b2"));
  EXPECT_EQ(log.cursor.discontinuities, 1u);
}

TEST(RotationEdgeTest, ARenamedFileThatKeepsGrowingHoldsTheNextBackForABoundedTime) {
  // Grace 1 s: the file at the path waits at most 10 s.
  RotatingLog log(base::kSecond);
  log.Write({"o0"});
  EXPECT_THAT(log.Read(), ElementsAre("o0"));
  ASSERT_EQ(rename(log.Path().c_str(), log.Path(".1").c_str()), 0);
  log.Write({"n1"});
  // A writer that never reopens goes on appending to the renamed file.
  std::vector<std::string> got;
  int64_t n1_at = -1;
  for (int64_t t = 1; t <= 14; ++t) {
    log.Write({"o" + std::to_string(t)}, ".1", -t);
    for (const std::string& id : log.Read(t * 1000)) {
      if (id == "n1") n1_at = t;
      got.push_back(id);
    }
  }
  EXPECT_GE(n1_at, 10);
  EXPECT_LE(n1_at, 12);
  std::vector<std::string> old_lines;
  for (const std::string& id : got) {
    if (id != "n1") old_lines.push_back(id);
  }
  std::vector<std::string> want;
  for (int t = 1; t <= 14; ++t) want.push_back("o" + std::to_string(t));
  EXPECT_EQ(old_lines, want);  // each once, in order, also after n1
  log.Write({"n2"});
  EXPECT_THAT(log.Read(15000), ElementsAre("n2"));
  EXPECT_EQ(log.cursor.discontinuities, 0u);
}

int OpenDescriptors() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

TEST(RotationEdgeTest, ReadsThatCannotBeStoredThroughManyRotationsKeepBoundedDescriptors) {
  // The spool stays full through 100 rotations keeping five files: every
  // read starts from the same cursor, one written a second apart from the
  // next.
  RotatingLog log;
  log.Write({"r0"}, "", 200);
  EXPECT_THAT(log.Read(), ElementsAre("r0"));
  const int before = OpenDescriptors();
  for (int i = 1; i <= 100; ++i) {
    log.Write({"r" + std::to_string(i)}, "", 200 - i);
    log.Numbered(false);
    EXPECT_FALSE(log.Read(0, false).empty());
  }
  EXPECT_LE(OpenDescriptors() - before, static_cast<int>(kMaxOpenFiles) + 1);
  log.Write({"last"}, "", 0);
  std::vector<std::string> got;
  for (int call = 0; call < 5; ++call) {
    for (const std::string& id : log.Read()) got.push_back(id);
  }
  // The files held open are read; of the others only the five kept.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "last");
  got.pop_back();
  std::vector<std::string> want;
  uint64_t missing = 0;
  for (int i = 1; i <= 100; ++i) {
    const std::string id = "r" + std::to_string(i);
    if (std::find(got.begin(), got.end(), id) != got.end()) {
      want.push_back(id);
    } else {
      ++missing;
    }
  }
  EXPECT_EQ(got, want);  // in order, none twice
  EXPECT_GT(missing, 0u);
  for (int i = 96; i <= 100; ++i) EXPECT_NE(std::find(got.begin(), got.end(), "r" + std::to_string(i)), got.end());
  // No cursor stored knew the files removed meanwhile, and the cursor's own
  // file was read to its end through its descriptor: no loss the cursor can
  // tell.
  EXPECT_EQ(log.cursor.discontinuities, 0u);
}

TEST(RotationEdgeTest, EachFileLostIsCountedOnceAndCompressedCopiesOfWhatWasReadAreNot) {
  {
    SCOPED_TRACE("copy then truncate, compressed at once, read up to the rotation");
    RotatingLog log;
    for (int round = 1; round <= 3; ++round) {
      log.Write({"a" + std::to_string(round)});
      EXPECT_THAT(log.Read(), ElementsAre("a" + std::to_string(round)));
      log.CopyTruncate(true);
      log.Write({"b" + std::to_string(round)});
      EXPECT_THAT(log.Read(), ElementsAre("b" + std::to_string(round)));
    }
    EXPECT_EQ(log.cursor.discontinuities, 0u);
  }
  {
    SCOPED_TRACE("read to the end, stopped, compressed a rotation later twice");
    RotatingLog log;
    log.Write({"a1"});
    EXPECT_THAT(log.Read(), ElementsAre("a1"));
    log.Numbered(true, true);
    log.Write({"b1"});
    log.Numbered(true, true);
    log.Write({"c1"});
    log.Restart();
    EXPECT_THAT(log.Read(), ElementsAre("b1", "c1"));
    EXPECT_EQ(log.cursor.discontinuities, 0u);
  }
  {
    SCOPED_TRACE("compressed a rotation later, three rotations before a read");
    RotatingLog log;
    log.Write({"a1"});
    EXPECT_THAT(log.Read(), ElementsAre("a1"));
    log.Write({"a2"});
    log.Numbered(true, true);
    log.Write({"lost"});
    log.Numbered(true, true);
    log.Write({"c1"});
    log.Numbered(true, true);
    log.Write({"d1"});
    EXPECT_THAT(log.Read(), ElementsAre("a2", "c1", "d1"));
    EXPECT_EQ(log.cursor.discontinuities, 1u);
  }
  {
    SCOPED_TRACE("dated names compressed at once, ten rotations before a read");
    RotatingLog log;
    log.Write({"a1"});
    EXPECT_THAT(log.Read(), ElementsAre("a1"));
    log.Write({"a2"});
    log.Dated(0, true);
    for (int n = 1; n <= 9; ++n) {
      log.Write({"lost" + std::to_string(n)});
      log.Dated(n, true);
    }
    log.Write({"b1"});
    EXPECT_THAT(log.Read(), ElementsAre("a2", "b1"));
    EXPECT_EQ(log.cursor.discontinuities, 9u);
  }
}

TEST(RotationEdgeTest, HundredsOfRotatedFilesCostAFewRecords) {
  // Rotated every two hours for over two weeks, dated names, nothing
  // removed: two hundred files beside the log, each read to its end before
  // the next rotation. Only the last files left keep records.
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed a rotation later" : "uncompressed");
    RotatingLog log;
    std::string previous;
    for (int i = 0; i < 200; ++i) {
      const int64_t seconds = int64_t{7200} * i;
      const std::string id = "r" + std::to_string(i);
      log.Write({id}, "", -seconds);
      ASSERT_THAT(log.Read(seconds * 1000), ElementsAre(id));
      const std::string dated = log.Path("-" + std::to_string(100000 + i));
      ASSERT_EQ(rename(log.Path().c_str(), dated.c_str()), 0);
      log.Create();
      if (compress && !previous.empty()) Compress(previous);
      previous = dated;
    }
    EXPECT_THAT(log.Read(200 * 7200 * 1000), IsEmpty());
    EXPECT_LE(log.cursor.files.size(), compress ? 2u : 10u);
    EXPECT_LT(agentstate::EncodeCursor(log.cursor).size(), compress ? 400u : 1200u);
    EXPECT_EQ(log.cursor.discontinuities, 0u);
  }
}

TEST(RotationEdgeTest, AfterARestartFilesUnderTheInodeNumbersOfFilesReadAreNew) {
  RotatingLog log;
  log.Write({"a1"});
  EXPECT_THAT(log.Read(), ElementsAre("a1"));
  log.Dated(0, false);
  log.Write({"b1"});
  EXPECT_THAT(log.Read(), ElementsAre("b1"));
  // Stopped; the file read first removed, the cursor's file rotated and
  // compressed, two more rotations.
  const agentstate::Cursor stopped = log.cursor;
  ASSERT_EQ(stopped.files.size(), 1u);
  ASSERT_EQ(unlink(log.Path("-20260100").c_str()), 0);
  log.Dated(1, true);
  log.Write({"d1"});
  log.Dated(2, false);
  log.Write({"f1"});
  log.Dated(3, false);
  log.Write({"e1"});
  // The new files took the numbers of the cursor's file and of the file
  // read before it (as ext4 hands them out again); where the file system did
  // not, the cursor names them as if it had.
  agentstate::Cursor reused = stopped;
  reused.inode = StatOf(log.Path("-20260102")).st_ino;
  reused.files[0].inode = StatOf(log.Path("-20260103")).st_ino;
  log.cursor = reused;
  log.Restart();
  // Read again while the result could not be stored, then stored.
  EXPECT_THAT(log.Read(0, false), ElementsAre("d1", "f1", "e1"));
  EXPECT_THAT(log.Read(), ElementsAre("d1", "f1", "e1"));
  EXPECT_EQ(log.cursor.discontinuities, 0u);
}

TEST(RotationEdgeTest, CopiesOfAFileNothingWasReadOfAreReadFirst) {
  for (bool store : {true, false}) {
    SCOPED_TRACE(store ? "results stored" : "reads waiting on a full spool");
    {
      SCOPED_TRACE("the cursor's file");
      RotatingLog log;
      log.Write({"a1"});
      EXPECT_THAT(log.Read(), ElementsAre("a1"));
      log.CopyTruncate(false);
      EXPECT_THAT(log.Read(), IsEmpty());  // at the start of the emptied file
      log.Write({"b1", "b2"}, "", 50);
      log.CopyTruncate(false);
      log.Write({"c1"}, "", 40);
      EXPECT_THAT(log.Read(0, store), ElementsAre("b1", "b2", "c1"));
      if (!store) {
        EXPECT_THAT(log.Read(), ElementsAre("b1", "b2", "c1"));
      }
      EXPECT_THAT(log.Read(), IsEmpty());
      EXPECT_EQ(log.cursor.discontinuities, 0u);
    }
    {
      SCOPED_TRACE("a file waiting behind a rotated one");
      RotatingLog log(2 * base::kSecond);
      log.Write({"a1"});
      EXPECT_THAT(log.Read(), ElementsAre("a1"));
      log.Write({"a2"});
      ASSERT_EQ(rename(log.Path().c_str(), log.Path(".1").c_str()), 0);
      Touch(log.Path(".1"), kNow.Unix());  // kept for the grace period
      Append(log.Path(), "");
      Touch(log.Path(), kNow.Unix() - 100);
      EXPECT_THAT(log.Read(500, store), ElementsAre("a2"));
      // The waiting file, empty at that look, is written, copied and
      // truncated before the next.
      log.Write({"b1", "b2"}, "", 50);
      rename(log.Path(".1").c_str(), log.Path(".2").c_str());
      CopyFile(log.Path(), log.Path(".1"));
      Touch(log.Path(".1"), kNow.Unix() - 40);
      log.Truncate();
      log.Write({"c1"}, "", 30);
      if (store) {
        EXPECT_THAT(log.Read(3000), ElementsAre("b1", "b2", "c1"));
      } else {
        // The stored cursor learns of the rotation only now.
        EXPECT_THAT(log.Read(3000), ElementsAre("a2"));
        EXPECT_THAT(log.Read(5000), ElementsAre("b1", "b2", "c1"));
      }
      EXPECT_EQ(log.cursor.discontinuities, 0u);
    }
  }
}

TEST(RotationEdgeTest, AfterARestartFilesRotatedAfterTheCursorsAreReadThoughItChangedLater) {
  RotatingLog log;
  log.Write({"a1"}, "", 100);
  EXPECT_THAT(log.Read(), ElementsAre("a1"));
  // Rotated; the next file is written, and then the rotated one once more
  // by a writer that had not reopened its log yet.
  log.Dated(1, false);
  log.Write({"b1"}, "", 70);
  log.Write({"a2"}, "-20260101", 60);
  EXPECT_THAT(log.Read(0, true, 1), ElementsAre("a2"));
  // Stopped there; the rotated file removed, and the next file rotated.
  ASSERT_EQ(unlink(log.Path("-20260101").c_str()), 0);
  log.Dated(2, false);
  log.Write({"c1"}, "", 50);
  log.Restart();
  EXPECT_THAT(log.Read(), ElementsAre("b1", "c1"));
}

TEST(RotationEdgeTest, AFileWhoseWriterNeverReopensIsReadOnceThroughAnyNumberOfRotations) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted among the rotations" : "one process");
    // Grace 1 s: the file at the path waits at most 10 s behind the old one.
    RotatingLog log(base::kSecond);
    log.Write({"s0"}, "", 0);
    std::vector<std::string> got = log.Read();
    std::vector<std::string> want = {"s0"};
    StuckWriter stuck(log.Path(), kNow);
    log.Shift();
    // Numbered rotations every two seconds, nothing deleted: the stuck
    // file moves up one name each time; 20 more files are read after it.
    for (int64_t second = 1; second <= 56; ++second) {
      const std::string id = std::to_string(second);
      stuck.Write("s" + id, second * 1000);
      want.push_back("s" + id);
      if (second % 2 == 0 && second > 12) {
        log.Write({"p" + id}, "", -second);
        want.push_back("p" + id);
        log.Shift();
      }
      if (restart && second == 40) log.Restart(base::kSecond);
      for (const std::string& read : log.Read(second * 1000)) got.push_back(read);
    }
    for (int64_t second = 57; second <= 60; ++second) {
      for (const std::string& read : log.Read(second * 1000)) got.push_back(read);
    }
    ExpectEachOnce(got, want);
    EXPECT_EQ(log.cursor.discontinuities, 0u);
  }
}

TEST(RotationEdgeTest, FollowedFilesBeyondTheBoundAreGivenUpOnceAndNeverReadAgain) {
  // Nine applications in turn that never reopen, each left writing to a
  // rotated file: one file more than the cursor follows. The one quiet
  // longest is given up.
  RotatingLog log(base::kSecond);
  std::vector<std::unique_ptr<StuckWriter>> stuck;
  std::vector<std::string> got, want;
  int64_t second = 0;
  auto tick = [&](size_t quiet_writer) {
    ++second;
    for (size_t w = 0; w < stuck.size(); ++w) {
      if (w == quiet_writer) continue;
      const std::string id = "w" + std::to_string(w) + "-" + std::to_string(second);
      stuck[w]->Write(id, second * 1000);
      want.push_back(id);
    }
    for (const std::string& read : log.Read(second * 1000)) got.push_back(read);
  };
  log.Write({"start"}, "", 0);
  got = log.Read();
  want.push_back("start");
  for (size_t w = 0; w < agentstate::kMaxFilesFollowed + 1; ++w) {
    log.Write({"p" + std::to_string(w)}, "", -second);
    want.push_back("p" + std::to_string(w));
    stuck.push_back(std::make_unique<StuckWriter>(log.Path(), kNow));
    log.Shift();
    // Long enough for the stuck file to be followed; the first writer
    // stops after a while.
    for (int i = 0; i < 12; ++i) tick(w >= 2 ? 0 : SIZE_MAX);
  }
  EXPECT_EQ(log.cursor.discontinuities, 1u);
  // The writer given up writes again: never read, nor counted again.
  stuck[0]->Write("late", (second + 1) * 1000);
  for (int i = 0; i < 12; ++i) tick(SIZE_MAX);
  std::erase_if(want, [](const std::string& id) { return id.starts_with("w0-"); });
  std::vector<std::string> from_first;
  for (const std::string& id : got) {
    if (id.starts_with("w0-")) from_first.push_back(id);
  }
  std::erase_if(got, [](const std::string& id) { return id.starts_with("w0-"); });
  ExpectEachOnce(got, want);
  std::vector<std::string> sorted = from_first;
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(sorted.size(), from_first.size());  // none of its lines twice
  EXPECT_EQ(std::count(got.begin(), got.end(), "late"), 0);
  EXPECT_EQ(log.cursor.discontinuities, 1u);
}

TEST(RotationEdgeTest, AnIdleLogsLateLinesAreReadThoughTheRenamedFileIsCompressedAtOnce) {
  // Idle for 100 s, then renamed to a dated name and compressed at once;
  // the application writes a few lines through its old descriptor before it
  // reopens.
  RotatingLog log(2 * base::kSecond);
  log.Write({"a1", "a2"});
  EXPECT_THAT(log.Read(), ElementsAre("a1", "a2"));
  StuckWriter application(log.Path(), kNow);
  ASSERT_EQ(rename(log.Path().c_str(), log.Path("-20260101").c_str()), 0);
  log.Create();
  EXPECT_THAT(log.Read(200), IsEmpty());
  Compress(log.Path("-20260101"));
  application.Write("late1", 300);
  application.Write("late2", 400);
  log.Write({"b1"}, "", 0);
  EXPECT_THAT(log.Read(1000), ElementsAre("late1", "late2"));
  EXPECT_THAT(log.Read(2500), ElementsAre("b1"));
  EXPECT_EQ(log.cursor.discontinuities, 0u);
}

TEST(RotationEdgeTest, ACopyMadeBeforeTheLastReadIsNotReadAgain) {
  // Copy then truncate with the agent reading between the two: its cursor
  // lies past the copy's end when the file is truncated.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted before the truncation" : "one process");
    RotatingLog log;
    std::vector<std::string> want, got;
    auto write = [&](const std::string& prefix, int n) {
      for (int i = 0; i < n; ++i) {
        log.Write({prefix + std::to_string(i)});
        want.push_back(prefix + std::to_string(i));
      }
    };
    for (int round = 0; round < 3; ++round) {
      const std::string r = std::to_string(round);
      write("a" + r + "-", round == 0 ? 420 : 40);
      for (const std::string& id : log.Read()) got.push_back(id);
      // The older copy compressed a rotation later, the newer one made.
      if (access(log.Path(".1").c_str(), F_OK) == 0) {
        ASSERT_EQ(rename(log.Path(".1").c_str(), log.Path(".2").c_str()), 0);
        Compress(log.Path(".2"));
        ASSERT_EQ(rename(log.Path(".2.gz").c_str(), log.Path("." + std::to_string(round + 1) + ".gz").c_str()), 0);
      }
      CopyFile(log.Path(), log.Path(".1"));
      Touch(log.Path(".1"), kNow.Unix() - 100);
      write("b" + r + "-", 4);
      for (const std::string& id : log.Read()) got.push_back(id);
      if (restart) log.Restart();
      log.Truncate();
      write("c" + r + "-", 84);
      for (const std::string& id : log.Read()) got.push_back(id);
    }
    EXPECT_THAT(log.Read(), IsEmpty());
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.cursor.discontinuities, 0u);
  }
}

}  // namespace
}  // namespace skelmir::tailer
