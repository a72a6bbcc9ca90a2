// Random rotation sequences: a log rotated by one of the schemes in use
// (numbered, dated, copy then truncate, delete and recreate; compressed at
// once or a rotation later, with gzip or zstd), written by an application
// that may reopen its log late, and by one that never does, and read by an
// agent that may be held, restarted, or unable to store its results (a
// full spool). Time is virtual: every write sets the written file's
// modification time to the clock, which only the steps move.
//
// At the end the writers stop, the clock moves far past the hold bound and
// the agent reads until nothing more comes. Judged by the files alone: no
// line was delivered twice (counting stored results only), and every line
// still in an uncompressed file was delivered. Lines found only in
// compressed or removed files may be lost, and so may lines written
// between a copy and its truncation: they are in no file at the end.
//
// A failure names the seed and prints the steps as they ran; one seed runs
// alone with --gtest_filter='*/seed_17'.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tailer/tailer.h"
#include "tailer/tailer_testutil.h"
#include "testutil/gzip.h"
#include "testutil/temp_dir.h"

namespace skelmir::tailer {
namespace {

const base::Time kStart = base::Time::Unix(1767225600, 0);
const std::string kLog = "app.log";

class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  int Below(int n) { return static_cast<int>(gen_() % static_cast<uint64_t>(n)); }
  bool Percent(int p) { return Below(100) < p; }

 private:
  std::mt19937_64 gen_;
};

enum class Naming { kNumbered, kDated, kCopyTruncate, kRecreate };
enum class Compression { kNone, kGzip, kZstd };

struct Scheme {
  Naming naming = Naming::kNumbered;
  int keep = 0;  // numbered and copied files kept; 0: all
  Compression compression = Compression::kNone;
  bool delay = false;         // compressed a rotation later
  bool late_reopen = false;   // the application may reopen its log some steps after a rename
  bool stuck_writer = false;  // a second writer keeps the file it opened first
  int grace_ms = 1000;

  std::string Describe() const {
    static const char* const kNamings[] = {"numbered", "dated", "copy then truncate",
                                           "delete and recreate"};
    std::string s = kNamings[static_cast<int>(naming)];
    if (naming == Naming::kNumbered || naming == Naming::kCopyTruncate) {
      s += keep > 0 ? ", keeping " + std::to_string(keep) : ", keeping all";
    }
    if (compression != Compression::kNone) {
      s += compression == Compression::kGzip ? ", gzip" : ", zstd";
      s += delay ? " a rotation later" : " at once";
    }
    if (late_reopen) s += ", late reopen";
    if (stuck_writer) s += ", a writer that never reopens";
    return s + ", grace " + std::to_string(grace_ms) + " ms";
  }
};

enum class Action { kWrite, kWriteStuck, kRotate, kTruncate, kReopen, kRead, kRestart };

struct Step {
  Action action = Action::kWrite;
  int64_t advance_ms = 0;  // the clock moves first
  int lines = 0;           // writes
  // Rotations: the application reopens its log (or the copy is truncated)
  // in the same step; otherwise a later kReopen (kTruncate) step does.
  bool at_once = true;
  bool store = true;            // reads
  int limit = kMaxRecordLimit;  // reads
};

struct Plan {
  uint64_t seed = 0;
  Scheme scheme;
  std::vector<Step> steps;
};

// The seed picks the naming (in turn), the rest of the scheme and the steps.
Plan MakePlan(uint64_t seed) {
  Rng rng(seed);
  Plan plan{.seed = seed};
  Scheme& s = plan.scheme;
  s.naming = static_cast<Naming>(seed % 4);
  const bool renamed = s.naming == Naming::kNumbered || s.naming == Naming::kDated;
  if (s.naming != Naming::kRecreate && !rng.Percent(50)) {
    s.compression = rng.Percent(50) ? Compression::kGzip : Compression::kZstd;
    s.delay = rng.Percent(50);
  }
  if (s.naming == Naming::kNumbered) s.keep = rng.Percent(50) ? 0 : 2 + rng.Below(4);
  if (s.naming == Naming::kCopyTruncate) s.keep = rng.Percent(30) ? 0 : 1 + rng.Below(4);
  s.late_reopen = s.naming != Naming::kCopyTruncate && rng.Percent(50);
  s.stuck_writer = renamed && rng.Percent(50);
  s.grace_ms = 1000 * (1 + rng.Below(3));
  const int rotate_pct = 8 + rng.Below(25);

  const int count = 40 + rng.Below(41);
  int held = 0, reopen_in = 0, truncate_in = 0;
  while (static_cast<int>(plan.steps.size()) < count) {
    Step step;
    const int r = rng.Below(100);
    step.advance_ms = r < 50   ? rng.Below(200)
                      : r < 85 ? 200 + rng.Below(2800)
                               : 3000 + rng.Below(12000);
    if (reopen_in > 0 && --reopen_in == 0) {
      step.action = Action::kReopen;
    } else if (truncate_in > 0 && --truncate_in == 0) {
      step.action = Action::kTruncate;
    } else {
      if (held > 0) --held;
      const int roll = rng.Below(100);
      if (roll < rotate_pct && reopen_in == 0 && truncate_in == 0) {
        step.action = Action::kRotate;
        if (s.naming == Naming::kCopyTruncate) {
          step.at_once = rng.Percent(50);
          if (!step.at_once) truncate_in = 1 + rng.Below(4);
        } else if (s.late_reopen) {
          step.at_once = rng.Percent(50);
          if (!step.at_once) reopen_in = 1 + rng.Below(4);
        }
      } else if (roll < rotate_pct + 8) {
        step.action = Action::kRestart;
      } else if (roll < rotate_pct + 13) {
        held = 3 + rng.Below(8);  // the agent reads nothing for a while
        continue;
      } else if (roll < rotate_pct + 45 || held > 0) {
        step.action = s.stuck_writer && rng.Percent(30) ? Action::kWriteStuck : Action::kWrite;
        step.lines = 1 + rng.Below(4);
      } else {
        step.action = Action::kRead;
        step.store = rng.Percent(80);
        step.limit = rng.Percent(30) ? 1 + rng.Below(3) : rng.Percent(50) ? 5000 : 4 + rng.Below(8);
      }
    }
    plan.steps.push_back(step);
  }
  return plan;
}

std::string Line(const std::string& id) { return R"({"request_id":")" + id + "\"}\n"; }

// The request ids of the lines in `data`.
std::vector<std::string> IdsIn(const std::string& data) {
  static constexpr std::string_view kKey = R"({"request_id":")";
  std::vector<std::string> ids;
  for (size_t at = data.find(kKey); at != std::string::npos; at = data.find(kKey, at)) {
    at += kKey.size();
    const size_t end = data.find('"', at);
    ids.push_back(data.substr(at, end - at));
  }
  return ids;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Joined(const std::vector<std::string>& parts, const std::string& sep = " ") {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

bool Compressed(const std::string& name) { return name.ends_with(".gz") || name.ends_with(".zst"); }

// Writes `bytes` as the whole file `to`.
void WriteBytes(const std::string& to, const std::string& bytes) {
  std::ofstream file(to, std::ios::binary | std::ios::trunc);
  file << bytes;
  ASSERT_TRUE(file.good()) << to;
}

// Runs a plan on a log in a directory of its own and keeps a log of what
// happened, one line a step.
class Sequence {
 public:
  explicit Sequence(const Scheme& scheme)
      : scheme_(scheme), tailer_(scheme.grace_ms * base::kMillisecond) {
    // The agent reads the log once before it is first rotated: what lay
    // beside it at the start is not read.
    Note("start: " + scheme.Describe());
    Do(Step{.action = Action::kWrite, .lines = 2});
    Do(Step{.action = Action::kRead});
  }

  void Do(const Step& step) {
    now_ms_ += step.advance_ms;
    switch (step.action) {
      case Action::kWrite:
        Write(app_, "a", step.lines);
        break;
      case Action::kWriteStuck:
        Write(stuck_, "s", step.lines);
        break;
      case Action::kRotate:
        Rotate(step.at_once);
        break;
      case Action::kTruncate:
        did_.clear();
        Truncate();
        Note(did_.empty() ? "truncate: nothing copied since the last" : Joined(did_));
        break;
      case Action::kReopen:
        Reopen();
        break;
      case Action::kRead:
        Read(step.store, step.limit);
        break;
      case Action::kRestart:
        tailer_ = Tailer(scheme_.grace_ms * base::kMillisecond);
        Note("restart");
        break;
    }
  }

  // A copy's truncation is done and the writers stop; the agent reads, the
  // clock far past the hold bound, until nothing more comes.
  void Finish() {
    if (truncate_pending_) Do(Step{.action = Action::kTruncate});
    app_.reset();
    stuck_.reset();
    Note("writers stop");
    for (int empty = 0, round = 0; empty < 3 && round < 40; ++round) {
      now_ms_ += 30000;
      empty = Read(true, kMaxRecordLimit) ? 0 : empty + 1;
    }
  }

  // What went wrong, judged by the files in the directory; empty when
  // nothing did.
  std::string Problems() const {
    std::string out = errors_;
    std::vector<std::string> twice;
    for (const auto& [id, times] : delivered_) {
      if (times > 1) twice.push_back(id);
    }
    if (!twice.empty()) out += "delivered twice: " + Joined(twice) + "\n";
    for (const std::string& name : Names()) {
      if (Compressed(name)) continue;
      std::vector<std::string> missing;
      for (const std::string& id : IdsIn(ReadFile(dir_.Path(name)))) {
        if (!delivered_.contains(id)) missing.push_back(id);
      }
      if (!missing.empty()) out += "never delivered, in " + name + ": " + Joined(missing) + "\n";
    }
    return out;
  }

  const std::string& log() const { return log_; }

 private:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  Source source() const { return Source{"requestlog_jsonl", Path(kLog), {}}; }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return stat(Path(name).c_str(), &st) == 0;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  struct timespec Clock() const {
    return {kStart.Unix() + now_ms_ / 1000, (now_ms_ % 1000) * 1000000};
  }
  void SetTime(const std::string& name, struct timespec t) {
    struct timespec times[2] = {t, t};
    EXPECT_EQ(utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0) << name;
  }

  void Note(const std::string& what) {
    char head[32];
    std::snprintf(head, sizeof head, "%3d t=%8.3fs  ", step_++,
                  static_cast<double>(now_ms_) / 1000);
    log_ += head + what + "\n";
  }

  // The name of the file open at `fd`, as the directory lists it now.
  std::string NameOf(int fd) const {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) return "a removed file";
    for (const std::string& name : Names()) {
      struct stat at {};
      if (stat(Path(name).c_str(), &at) == 0 && at.st_ino == st.st_ino) return name;
    }
    return "?";
  }

  // Appends `lines` lines with new ids to the file the writer has open (it
  // opens the log first).
  void Write(base::UniqueFd& writer, const std::string& prefix, int lines) {
    if (!writer.valid())
      writer.reset(open(Path(kLog).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(writer.valid());
    std::vector<std::string> ids;
    std::string data;
    for (int i = 0; i < lines; ++i) {
      ids.push_back(prefix + std::to_string(++last_id_));
      data += Line(ids.back());
    }
    ASSERT_EQ(write(writer.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    const struct timespec now = Clock(), times[2] = {now, now};
    EXPECT_EQ(futimens(writer.get(), times), 0);
    Note("write " + Joined(ids) + " -> " + NameOf(writer.get()));
  }

  void Mv(const std::string& from, const std::string& to) {
    ASSERT_EQ(rename(Path(from).c_str(), Path(to).c_str()), 0) << from;
    did_.push_back("mv " + from + " " + to);
  }
  void Rm(const std::string& name) {
    ASSERT_EQ(unlink(Path(name).c_str()), 0) << name;
    did_.push_back("rm " + name);
  }
  // A new empty log.
  void Create() {
    base::UniqueFd fd(open(Path(kLog).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    SetTime(kLog, Clock());
    did_.push_back("touch " + kLog);
  }
  // Compresses `name` as gzip and zstd do: the compressed file keeps its
  // modification time, and `name` is removed.
  void Compress(const std::string& name) {
    const bool gzip = scheme_.compression == Compression::kGzip;
    const std::string to = name + (gzip ? ".gz" : ".zst");
    const std::string data = ReadFile(Path(name));
    WriteBytes(Path(to), gzip ? testutil::Gzip(data) : StreamedZstdFrame(data));
    struct stat st {};
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
    SetTime(to, st.st_mtim);
    ASSERT_EQ(unlink(Path(name).c_str()), 0);
    did_.push_back((gzip ? "gzip " : "zstd ") + name);
  }

  std::string Numbered(int n, const std::string& suffix = "") const {
    return kLog + "." + std::to_string(n) + suffix;
  }
  // The numbered files move up by one, those beyond the number kept are
  // removed; ".2" is compressed when compression waits a rotation.
  void Shift() {
    int top = 0;
    while (Exists(Numbered(top + 1)) || Exists(Numbered(top + 1, ".gz")) ||
           Exists(Numbered(top + 1, ".zst"))) {
      ++top;
    }
    std::vector<std::string> moved;
    for (int n = top; n >= 1; --n) {
      for (const std::string suffix : {"", ".gz", ".zst"}) {
        const std::string name = Numbered(n, suffix);
        if (!Exists(name)) continue;
        if (scheme_.keep > 0 && n >= scheme_.keep) {
          Rm(name);
          continue;
        }
        ASSERT_EQ(rename(Path(name).c_str(), Path(Numbered(n + 1, suffix)).c_str()), 0) << name;
        moved.push_back(name);
      }
    }
    if (!moved.empty()) did_.push_back("mv up by one " + Joined(moved));
    if (scheme_.delay && Exists(Numbered(2))) Compress(Numbered(2));
  }
  std::string Dated(int n) const {
    using namespace std::chrono;
    const year_month_day d{sys_days{2026y / January / 1} + days{n}};
    char name[32];
    std::snprintf(name, sizeof name, "-%04d%02u%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return kLog + name;
  }

  void Rotate(bool at_once) {
    did_.clear();
    const bool compress_now = scheme_.compression != Compression::kNone && !scheme_.delay;
    switch (scheme_.naming) {
      case Naming::kNumbered:
        Shift();
        Mv(kLog, Numbered(1));
        Create();
        if (compress_now) Compress(Numbered(1));
        break;
      case Naming::kDated: {
        if (scheme_.delay) {
          for (const std::string& name : Names()) {
            if (name.starts_with(kLog + "-") && !Compressed(name)) Compress(name);
          }
        }
        const std::string dated = Dated(rotations_);
        Mv(kLog, dated);
        Create();
        if (compress_now) Compress(dated);
        break;
      }
      case Naming::kCopyTruncate: {
        if (truncate_pending_) Truncate();
        Shift();
        std::ofstream copy(Path(Numbered(1)), std::ios::binary | std::ios::trunc);
        copy << ReadFile(Path(kLog));
        copy.close();
        SetTime(Numbered(1), Clock());
        did_.push_back("cp " + kLog + " " + Numbered(1));
        if (compress_now) Compress(Numbered(1));
        truncate_pending_ = true;
        if (at_once) Truncate();
        break;
      }
      case Naming::kRecreate:
        Rm(kLog);
        Create();
        break;
    }
    ++rotations_;
    std::string what = "rotate: " + Joined(did_, "; ");
    if (scheme_.naming != Naming::kCopyTruncate) {
      if (at_once) {
        Reopen(false);
      } else if (app_.valid()) {
        what += "; the application stays on " + NameOf(app_.get());
      }
    }
    Note(what);
  }

  // Copy then truncate: the copied log is truncated.
  void Truncate() {
    if (!truncate_pending_) return;
    truncate_pending_ = false;
    ASSERT_EQ(truncate(Path(kLog).c_str(), 0), 0);
    SetTime(kLog, Clock());
    did_.push_back("truncate " + kLog);
  }

  // The application reopens its log.
  void Reopen(bool note = true) {
    app_.reset(open(Path(kLog).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (note) Note("the application reopens " + kLog);
  }

  // True when records came.
  bool Read(bool store, int limit) {
    auto r = tailer_.Read(source(), cursor_, limit, kStart.Add(now_ms_ * base::kMillisecond));
    if (!r) {
      errors_ += "read failed: " + r.error().message() + "\n";
      Note("read failed: " + r.error().message());
      return false;
    }
    std::vector<std::string> ids, twice;
    for (const auto& o : r->records) ids.push_back(o.correlation_id);
    if (store) {
      cursor_ = r->cursor;
      for (const std::string& id : ids) {
        if (++delivered_[id] == 2) twice.push_back(id);
      }
    }
    std::string what = "read (limit " + std::to_string(limit) + (store ? ")" : ", not stored)");
    what += ids.empty() ? ": nothing" : ": " + Joined(ids);
    if (!twice.empty()) what += "   <-- again: " + Joined(twice);
    Note(what);
    return !ids.empty();
  }

  const Scheme scheme_;
  testutil::ScopedTempDir dir_;
  Tailer tailer_;
  agentstate::Cursor cursor_;
  int64_t now_ms_ = 0;
  base::UniqueFd app_;    // reopens the log when told
  base::UniqueFd stuck_;  // keeps the file it opened first
  int last_id_ = 0;
  int rotations_ = 0;
  bool truncate_pending_ = false;
  std::vector<std::string> did_;          // the commands of the step being run
  std::map<std::string, int> delivered_;  // stored results only
  std::string errors_;
  std::string log_;
  int step_ = 0;
};

// Seeds 1 to 48; numbered rotations compressed a rotation later, which
// those lack; and seeds a wider search found faults with (short copies read
// again, copies not truncated yet, a rotated file written after it was
// left, times of files a stuck writer changed later, records of empty
// files, a restart on an empty copy).
constexpr uint64_t kSeeds[] = {
    1,   2,   3,    4,    5,    6,    7,    8,    9,    10,    11,    12,   13,  14,
    15,  16,  17,   18,   19,   20,   21,   22,   23,   24,    25,    26,   27,  28,
    29,  30,  31,   32,   33,   34,   35,   36,   37,   38,    39,    40,   41,  42,
    43,  44,  45,   46,   47,   48,   108,  152,  208,  124,   218,   376,  837, 266,
    294, 296, 1322, 1346, 1822, 1865, 3454, 4193, 4300, 11778, 11814, 16700};

class RandomRotationTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomRotationTest, NoLineTwiceAndNoneLeftUnreadInAPlainFile) {
  const Plan plan = MakePlan(GetParam());
  Sequence run(plan.scheme);
  for (const Step& step : plan.steps) run.Do(step);
  run.Finish();
  const std::string problems = run.Problems();
  if (!problems.empty()) {
    ADD_FAILURE() << "seed " << plan.seed << "\n"
                  << problems
                  << "steps (lines a<n> by the application, s<n> by the writer that never "
                     "reopens):\n"
                  << run.log();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRotationTest, ::testing::ValuesIn(kSeeds),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

}  // namespace
}  // namespace skelmir::tailer
