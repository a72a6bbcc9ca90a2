// The tailer as the agent drives it: every read starts from the cursor kept
// in the state file and stores the cursor it returns there, and a restart
// (or `skelmir agent -once` run by a timer, a new process per read) gives
// the next read a new Tailer. Whatever a read returns must be a cursor the
// state file and a spool checkpoint take.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentstate/state.h"
#include "tailer/tailer.h"
#include "tailer/tailer_testutil.h"
#include "testutil/temp_dir.h"

namespace skelmir::tailer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Time kNow = base::Time::Unix(1767225600, 0);
// The spool's bound on a batch's checkpoint, the encoded cursor.
constexpr size_t kMaxCheckpointBytes = 4096;

// A request-log line whose correlation ID names it, `pad` bytes longer
// than the shortest.
std::string Line(const std::string& id, size_t pad = 0) {
  if (pad == 0) return R"({"request_id":")" + id + "\"}\n";
  return R"({"request_id":")" + id + R"(","pad":")" + std::string(pad, 'p') + "\"}\n";
}

void Append(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

// Sets a file's modification time, `millis` after kNow (before it when
// negative).
void Touch(const std::string& path, int64_t millis) {
  const int64_t ns = kNow.Unix() * 1000000000 + millis * 1000000;
  struct timespec at = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  struct timespec times[2] = {at, at};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each id once, in this order.
std::vector<std::string> Ids(const std::string& prefix, int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// A log in a directory of its own, read as the agent reads it: each read
// loads the stream's cursor from a real state file and saves the cursor it
// returns there. A result whose cursor the state file refuses delivers
// nothing (the agent could neither keep it nor spool its batch).
class AgentLog {
 public:
  explicit AgentLog(base::Duration grace = 0) : grace_(grace), tailer_(grace) {}

  std::string Path(const std::string& suffix = "") const { return dir_.Path("app.log" + suffix); }

  // Appends one line per id to the log (or to the file named by `suffix`),
  // its time `millis` after kNow.
  void Write(std::initializer_list<std::string> ids, const std::string& suffix = "",
             int64_t millis = -100000) {
    for (const std::string& id : ids) Append(Path(suffix), Line(id));
    Touch(Path(suffix), millis);
  }
  void Write(const std::vector<std::string>& ids, int64_t millis = -100000) {
    for (const std::string& id : ids) Append(Path(), Line(id));
    Touch(Path(), millis);
  }

  // Reads at `millis` after kNow from the stored cursor; with `store`
  // false the result is dropped (a full spool). `restart`: a new process.
  std::vector<std::string> Read(int64_t millis, bool store = true, bool restart = false) {
    if (restart) Restart();
    auto opened = agentstate::Open(state_dir_.Path("state.json"));
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return {};
    const agentstate::Cursor stored = Stored(opened->state);
    auto r = tailer_.Read(source(), stored, 5000, kNow.Add(millis * base::kMillisecond));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    std::vector<std::string> ids;
    for (const model::Observation& o : r->records) ids.push_back(o.correlation_id);
    // As the runner numbers the batch and keeps its checkpoint.
    agentstate::Cursor next = r->cursor;
    if (!ids.empty()) next.sequence = stored.sequence + 1;
    const std::string encoded = agentstate::EncodeCursor(next);
    EXPECT_TRUE(agentstate::ValidCursor(next)) << "at " << millis << " ms: " << encoded;
    EXPECT_LE(encoded.size(), kMaxCheckpointBytes) << "at " << millis << " ms";
    if (!store) return ids;
    opened->state.streams["app"] = next;
    base::Status saved = opened->store.Save(opened->state);
    EXPECT_TRUE(saved) << "at " << millis << " ms: " << saved.error().message();
    if (!saved) return {};
    auto loaded = opened->store.Load();
    EXPECT_TRUE(loaded) << loaded.error().message();
    if (loaded) {
      EXPECT_EQ(agentstate::EncodeCursor(Stored(*loaded)), encoded);
    }
    return ids;
  }
  // Every `every` milliseconds from `from` to `to`, a new process for each
  // read when `restart`; all ids read, in order.
  std::vector<std::string> ReadEvery(int64_t every, int64_t from, int64_t to, bool restart) {
    std::vector<std::string> got;
    for (int64_t at = from; at <= to; at += every) {
      for (std::string& id : Read(at, true, restart)) got.push_back(std::move(id));
    }
    return got;
  }

  // A new process: the files the last one held are closed.
  void Restart() { tailer_ = Tailer(grace_); }

  // The cursor in the state file.
  agentstate::Cursor cursor() const {
    auto opened = agentstate::Open(state_dir_.Path("state.json"));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? Stored(opened->state) : agentstate::Cursor{};
  }

  // Numbered names keeping every generation: ".n" to ".n+1" from the
  // highest down, the log to ".1", a new empty log made `millis` after
  // kNow.
  void Shift(int64_t millis) {
    int highest = 0;
    while (access(Path("." + std::to_string(highest + 1)).c_str(), F_OK) == 0) ++highest;
    for (int n = highest; n >= 1; --n) {
      ASSERT_EQ(rename(Path("." + std::to_string(n)).c_str(), Path("." + std::to_string(n + 1)).c_str()), 0);
    }
    ASSERT_EQ(rename(Path().c_str(), Path(".1").c_str()), 0);
    Append(Path(), "");
    Touch(Path(), millis);
  }
  // Numbered copies keeping every generation: the copies shift up, the log
  // is copied to ".1" and truncated, `millis` after kNow.
  void CopyTruncate(int64_t millis) {
    int highest = 0;
    while (access(Path("." + std::to_string(highest + 1)).c_str(), F_OK) == 0) ++highest;
    for (int n = highest; n >= 1; --n) {
      ASSERT_EQ(rename(Path("." + std::to_string(n)).c_str(), Path("." + std::to_string(n + 1)).c_str()), 0);
    }
    Append(Path(".1"), ReadFile(Path()));
    Touch(Path(".1"), millis);
    ASSERT_EQ(truncate(Path().c_str(), 0), 0);
    Touch(Path(), millis);
  }
  // A dated name ("app.log-<day>"), a new empty log made `millis` after
  // kNow.
  void Dated(int day, int64_t millis) {
    ASSERT_EQ(rename(Path().c_str(), Path("-202601" + std::string(day < 10 ? "0" : "") +
                                          std::to_string(day)).c_str()),
              0);
    Append(Path(), "");
    Touch(Path(), millis);
  }

 private:
  static agentstate::Cursor Stored(const agentstate::State& state) {
    auto it = state.streams.find("app");
    return it == state.streams.end() ? agentstate::Cursor{} : it->second;
  }
  Source source() const { return Source{"requestlog_jsonl", Path(), {}}; }

  testutil::ScopedTempDir dir_;
  testutil::ScopedTempDir state_dir_;
  base::Duration grace_;
  Tailer tailer_;
};

TEST(AgentOnceTest, EachRunInANewProcessMovesOnToTheNewLog) {
  // `skelmir agent -once` run by a timer: the grace period (two flush
  // intervals) is as long as the time between runs, or shorter.
  struct Case {
    const char* name;
    int64_t every;  // milliseconds between runs
    bool written_at_rotation;  // the new log gets its lines at once, or two runs later
  };
  for (const Case& c : {Case{"every 2 s", 2000, true}, Case{"every 2.5 s, to an empty log", 2500, false}}) {
    SCOPED_TRACE(c.name);
    AgentLog log(2 * base::kSecond);
    log.Write({"a1"});
    EXPECT_THAT(log.Read(0, true, true), ElementsAre("a1"));
    // Renamed; the application writes once more to the renamed file, then
    // reopens its log.
    ASSERT_EQ(rename(log.Path().c_str(), log.Path(".1").c_str()), 0);
    Append(log.Path(), "");
    Touch(log.Path(), 100);
    log.Write({"a2"}, ".1", 100);
    std::vector<std::string> got;
    int64_t at = c.every;
    if (c.written_at_rotation) {
      log.Write({"b1", "b2"}, "", 200);
    } else {
      got = log.ReadEvery(c.every, at, at + c.every, true);
      at += 2 * c.every;
      log.Write({"b1", "b2"}, "", at - 500);
    }
    // A few runs later every line has arrived, each once.
    for (std::string& id : log.ReadEvery(c.every, at, at + 3 * c.every, true)) got.push_back(std::move(id));
    EXPECT_EQ(got, (std::vector<std::string>{"a2", "b1", "b2"}));
    EXPECT_EQ(log.cursor().discontinuities, 0u);
  }
}

TEST(FollowedFileTest, AFollowedFileRemovedAfterEightMoreRotationsLeavesACursorTheStateFileTakes) {
  // Grace 1 s: a renamed file that keeps growing is followed after 10 s.
  AgentLog log(base::kSecond);
  std::vector<std::string> got, want = {"s0"};
  auto read = [&](int64_t second, bool restart = false) {
    for (std::string& id : log.Read(second * 1000, true, restart)) got.push_back(std::move(id));
  };
  log.Write({"s0"});
  read(0);
  StuckWriter stuck(log.Path(), kNow);
  log.Shift(500);
  // Written until second 30; eight numbered rotations from second 14 on,
  // nothing deleted, each file read and left.
  int64_t second = 1;
  for (; second <= 32; ++second) {
    if (second <= 30) {
      stuck.Write("s" + std::to_string(second), second * 1000);
      want.push_back("s" + std::to_string(second));
    }
    if (second >= 14 && second <= 28 && second % 2 == 0) {
      log.Write({"p" + std::to_string(second)}, "", second * 1000 - 500);
      want.push_back("p" + std::to_string(second));
      log.Shift(second * 1000 - 500);
    }
    read(second);
  }
  // Read to its end; then removed.
  ASSERT_EQ(unlink(log.Path(".9").c_str()), 0);
  read(second++);
  const std::vector<std::string> last = Ids("l", 1, 10);
  log.Write(last, second * 1000 - 500);
  want.insert(want.end(), last.begin(), last.end());
  read(second++, true);
  for (int i = 0; i < 3; ++i) read(second++);
  ExpectEachOnce(got, want);
  EXPECT_EQ(log.cursor().discontinuities, 0u);
}

TEST(ManyRotationsTest, LateLinesOfAFileReadBeforeNineRotationsAreReadOnce) {
  // The application never reopens its log. The agent does not read while
  // the log is rotated nine times under dated names (the application's
  // file first, nothing deleted), then catches up; then the application
  // writes again, and the log may rotate once more.
  for (bool rotated_again : {true, false}) {
    SCOPED_TRACE(rotated_again ? "one more rotation" : "no more rotations");
    AgentLog log(base::kSecond);
    std::vector<std::string> got, want = {"a0", "s1"};
    auto read_until = [&](int64_t from, int64_t to) {
      for (std::string& id : log.ReadEvery(1000, from, to, false)) got.push_back(std::move(id));
    };
    log.Write({"a0"});
    read_until(0, 0);
    StuckWriter stuck(log.Path(), kNow);
    stuck.Write("s1", 1000);
    log.Dated(1, 1000);
    for (int day = 2; day <= 9; ++day) {
      log.Write({"p" + std::to_string(day)}, "", day * 1000);
      want.push_back("p" + std::to_string(day));
      log.Dated(day, day * 1000);
    }
    log.Write({"q1"}, "", 10000);
    want.push_back("q1");
    read_until(20000, 23000);
    for (const char* id : {"late1", "late2", "late3"}) {
      stuck.Write(id, 30000);
      want.push_back(id);
    }
    if (rotated_again) {
      log.Write({"r1"}, "", 31000);
      want.push_back("r1");
      log.Dated(10, 31000);
    }
    read_until(32000, 36000);
    ExpectEachOnce(got, want);
    EXPECT_EQ(log.cursor().discontinuities, 0u);
  }
}

TEST(ManyRotationsTest, CopiesReadInOneCatchUpAreNotReadAgain) {
  // Copy then truncate under numbered names, nothing deleted: twelve
  // copies while the agent does not read (more than the cursor keeps
  // records of), one read to catch up, then one more copy before the next.
  struct Case {
    const char* name;
    int64_t apart;          // milliseconds between the twelve copies
    bool written_after;     // the log gets a line between the last copy and the read
    bool new_process_each;  // `skelmir agent -once`
  };
  for (const Case& c : {Case{"the log written on after the copies", 1000, true, false},
                        Case{"copies in one clock tick, a new process per read", 0, false, true}}) {
    SCOPED_TRACE(c.name);
    AgentLog log(base::kSecond);
    std::vector<std::string> got, want = {"c0"};
    auto read_at = [&](int64_t millis) {
      for (std::string& id : log.Read(millis, true, c.new_process_each)) got.push_back(std::move(id));
    };
    log.Write({"c0"});
    read_at(0);
    for (int i = 1; i <= 13; ++i) {
      const std::string id = "k" + std::to_string(i);
      const int64_t at = i == 13 ? 30000 : 1000 + i * c.apart;
      log.Write({id + "a", id + "b"}, "", at);
      want.insert(want.end(), {id + "a", id + "b"});
      log.CopyTruncate(at);
      if (i < 12) continue;
      if (i == 12 && c.written_after) {
        log.Write({"x1"}, "", 15000);
        want.push_back("x1");
      }
      read_at(i == 12 ? 20000 : 31000);
    }
    read_at(32000);
    ExpectEachOnce(got, want);
    EXPECT_EQ(log.cursor().discontinuities, 0u);
  }
}

// Creates an empty file at `path` that takes the inode number `inode`,
// freed just before: ext4 and tmpfs hand a freed number out again, though
// not always to the next file made. False when none of many new files got
// it.
bool CreateUnderInode(const std::string& path, ino_t inode) {
  const std::string dir = path.substr(0, path.rfind('/'));
  std::vector<std::string> made;
  bool found = false;
  for (int i = 0; i < 2000 && !found; ++i) {
    made.push_back(dir + "/spare-" + std::to_string(i));
    int fd = open(made.back().c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) break;
    struct stat st {};
    found = fstat(fd, &st) == 0 && st.st_ino == inode;
    close(fd);
    if (found && rename(made.back().c_str(), path.c_str()) != 0) return false;
  }
  for (size_t i = 0; i + (found ? 1 : 0) < made.size(); ++i) unlink(made[i].c_str());
  return found;
}

TEST(InodeReuseTest, AfterARestartTheLinesBesideAnEmptyCursorFileWhoseNumberTheNewLogTookAreRead) {
  AgentLog log(2 * base::kSecond);
  Append(log.Path(), "");
  Touch(log.Path(), -100000);
  EXPECT_THAT(log.Read(0), IsEmpty());
  // Renamed while empty; the new log gets four lines. The cursor stays at
  // the start of the renamed file for the grace period.
  ASSERT_EQ(rename(log.Path().c_str(), log.Path(".1").c_str()), 0);
  log.Write({"y1", "y2", "y3", "y4"}, "", 200);
  EXPECT_THAT(log.Read(500), IsEmpty());
  struct stat empty {};
  ASSERT_EQ(stat(log.Path(".1").c_str(), &empty), 0);
  ASSERT_EQ(log.cursor().inode, static_cast<uint64_t>(empty.st_ino));
  // Restarted; then rotated keeping one file: the empty file deleted, the
  // log renamed to ".1", and the new log under the freed inode number.
  log.Restart();
  ASSERT_EQ(unlink(log.Path(".1").c_str()), 0);
  ASSERT_EQ(rename(log.Path().c_str(), log.Path(".1").c_str()), 0);
  if (!CreateUnderInode(log.Path(), empty.st_ino)) {
    GTEST_SKIP() << "the file system did not hand the freed inode number out again";
  }
  Touch(log.Path(), 1000);
  // A new process for every read; the first result cannot be stored (a
  // full spool).
  log.Read(1500, false, true);
  EXPECT_EQ(log.ReadEvery(2000, 3000, 9000, true), (std::vector<std::string>{"y1", "y2", "y3", "y4"}));
  EXPECT_EQ(log.cursor().discontinuities, 0u);
}

TEST(CompressedCopyTest, ASmallLogCompressedAtOnceWhileItsWriterAddsLinesIsNotCountedLost) {
  // A log under 1 KiB renamed and compressed at once (gzip) while its
  // application still appends through its descriptor; the agent reads the
  // late lines through its own, then is restarted.
  AgentLog log(2 * base::kSecond);
  log.Write({"a1", "a2"});
  EXPECT_THAT(log.Read(0), ElementsAre("a1", "a2"));
  StuckWriter application(log.Path(), kNow);
  ASSERT_EQ(rename(log.Path().c_str(), log.Path("-20260101").c_str()), 0);
  Append(log.Path(), "");
  Touch(log.Path(), 100);
  EXPECT_THAT(log.Read(200), IsEmpty());
  Compress(log.Path("-20260101"));
  application.Write("late1", 300);
  application.Write("late2", 400);
  EXPECT_THAT(log.Read(1000), ElementsAre("late1", "late2"));
  log.Restart();
  EXPECT_EQ(log.cursor().discontinuities, 0u);
  for (int i = 1; i <= 3; ++i) {
    const int64_t at = i * 2000 + 1000;
    log.Write({"b" + std::to_string(i)}, "", at - 500);
    EXPECT_THAT(log.Read(at), ElementsAre("b" + std::to_string(i)));
    EXPECT_EQ(log.cursor().discontinuities, 0u) << "after b" << i;
  }
}

TEST(CopyTruncateTest, LinesReadBetweenTheCopyAndTheTruncationAreNotCountedLost) {
  // Lines read, the log copied to ".1", more lines read, then the log
  // truncated: every line was delivered once and nothing is lost, whether
  // the copy is shorter than the bytes a fingerprint covers or not, and
  // when many lines were read after a short copy.
  struct Case {
    const char* name;
    size_t pad;
    int before_copy;
    int after_copy;
  };
  for (const Case& tc : {Case{"under 1 KiB", 0, 4, 2}, Case{"over 1 KiB", 300, 4, 2},
                         Case{"one line copied, twelve read after", 0, 1, 12}}) {
    SCOPED_TRACE(tc.name);
    AgentLog log(2 * base::kSecond);
    auto write = [&](const std::vector<std::string>& ids, int64_t millis) {
      for (const std::string& id : ids) Append(log.Path(), Line(id, tc.pad));
      Touch(log.Path(), millis);
    };
    write(Ids("a", 1, tc.before_copy), -3000);
    std::vector<std::string> got = log.Read(0);
    Append(log.Path(".1"), ReadFile(log.Path()));
    Touch(log.Path(".1"), 500);
    write(Ids("a", tc.before_copy + 1, tc.before_copy + tc.after_copy), 600);
    for (std::string& id : log.Read(1000)) got.push_back(std::move(id));
    ASSERT_EQ(truncate(log.Path().c_str(), 0), 0);
    write({"b1", "b2"}, 1500);
    for (std::string& id : log.ReadEvery(1000, 2000, 5000, false)) got.push_back(std::move(id));
    std::vector<std::string> want = Ids("a", 1, tc.before_copy + tc.after_copy);
    want.push_back("b1");
    want.push_back("b2");
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.cursor().discontinuities, 0u);
  }
}

TEST(CopyTruncateTest, AfterAStopTheLogCopiedAndTruncatedAgainIsReadFromItsStart) {
  // Copy then truncate with the copy compressed a rotation later, lines read
  // between the copy and the truncation; the log is written again (88
  // lines) and read, once more by a read that could not be stored. Then the
  // agent stops (held, or killed and started again), the log is copied and
  // truncated again and grows past 88 lines: it is read from its start,
  // never from a place in the log before, and the new copy's lines too.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "killed and started again" : "held");
    AgentLog log(2 * base::kSecond);
    std::vector<std::string> got, want;
    auto write = [&](const std::string& prefix, int from, int to, int64_t millis) {
      std::vector<std::string> ids = Ids(prefix, from, to);
      log.Write(ids, millis);
      want.insert(want.end(), ids.begin(), ids.end());
    };
    auto read = [&](int64_t millis) {
      for (std::string& id : log.Read(millis)) got.push_back(std::move(id));
    };
    write("a", 1, 420, -100000);
    read(0);
    Append(log.Path(".1"), ReadFile(log.Path()));
    Touch(log.Path(".1"), 500);
    write("a", 421, 424, 600);
    read(1000);
    ASSERT_EQ(truncate(log.Path().c_str(), 0), 0);
    write("b", 1, 88, 1500);
    read(2000);
    log.Read(4500, false);
    // Stopped: copied again, the older copy moved to ".2" and compressed.
    ASSERT_EQ(rename(log.Path(".1").c_str(), log.Path(".2").c_str()), 0);
    Compress(log.Path(".2"));
    Append(log.Path(".1"), ReadFile(log.Path()));
    Touch(log.Path(".1"), 5000);
    ASSERT_EQ(truncate(log.Path().c_str(), 0), 0);
    write("c", 1, 100, 5500);
    if (restart) log.Restart();
    for (int64_t at = 6000; at <= 10000; at += 1000) read(at);
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.cursor().discontinuities, 0u);
  }
}

}  // namespace
}  // namespace skelmir::tailer
