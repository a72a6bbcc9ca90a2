// Random rotation sequences: a log rotated by one of the schemes in use
// (numbered, dated, copy then truncate, delete and recreate; keeping one
// file, a few, more than a cursor remembers, or all; compressed at once or a
// rotation later, with gzip or zstd), written by an application that may
// reopen its log late and by up to three writers that never do, each on the
// file it opened first. Time is virtual: every write sets the written file's
// modification time to the clock, which only the steps move. Besides single
// steps, a plan may hold bursts of twenty to forty rotations with no read
// between them, rotations of an empty log (the next file often gets the
// inode number just freed), reads between a copy and its truncation, and two
// copies and truncations while the agent is stopped, after which the log
// grows past where it was read before the agent reads again.
//
// Two agents read the one directory at the same steps, with the same clock,
// record limit and spool (a read "not stored" finds the spool full: its
// result is dropped and the agent keeps its cursor). The straight agent keeps
// one Tailer throughout. The restarting agent is a new process at every
// read: its cursor goes through its state file and a new Tailer reads. The
// cursor is all that passes from one process to the next, so the restarting
// agent must deliver what the straight one does, but for lines that only a
// descriptor held across a restart could still reach (a renamed file removed
// or compressed at once, a removed file still written): those it may count
// as lost instead, once per file.
//
// At the end the writers stop, and both agents read, the clock moved far
// past the hold bound each time, until twice in a row no record comes and no
// cursor moves (within forty reads). Judged:
// - each agent: no line delivered twice (stored results only), and every
//   line still in an uncompressed file delivered;
// - every cursor a read returns, stored or not: valid, at most 4096 bytes
//   encoded (it is every batch's checkpoint), and unchanged by a trip
//   through the state file;
// - a line only one agent delivered is in no uncompressed file (the straight
//   agent reads through its descriptors what the restarting one cannot, and
//   reading more can leave it behind the other under a small record limit).
//   With M the number of files lines only the straight agent delivered were
//   written into (every file made counts as its own, and so does app.log
//   between two truncations) or that went while the restarting agent's
//   cursor named them (its own file, one it followed or waited to read: only
//   a descriptor could tell what they still held), and B the number of
//   files lines only the restarting agent delivered were written into, the
//   two agents' discontinuities differ by at most M + B: equal when both are
//   0 (once they read different lines, the one that read more may lag and
//   see another copy or truncation than the other);
// - one more read at the same time, which finds no file changed, returns
//   the cursor it was given.
// Lines found only in compressed or removed files may be lost by both
// agents, and so may lines written between a copy and its truncation: they
// are in no file at the end.
//
// A seed's steps are the same on every machine; the inode numbers its files
// get, and so which ones are reused, come from the file system. A failure
// names the seed and prints the steps as they ran, with both agents' reads
// and cursors; one seed runs alone with
// --gtest_filter='*/seed_17'. SKELMIR_ROTATION_SEEDS=1-5000 (or "17",
// "3,9-12") runs those seeds instead of the table: the full log for the
// first few failing seeds, one line for each after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agentstate/cursor.h"
#include "agentstate/state.h"
#include "tailer/tailer.h"
#include "tailer/tailer_testutil.h"
#include "testutil/gzip.h"
#include "testutil/temp_dir.h"

namespace skelmir::tailer {
namespace {

const base::Time kStart = base::Time::Unix(1767225600, 0);
const std::string kLog = "app.log";
// A cursor travels in every spooled batch as its checkpoint.
constexpr size_t kMaxCheckpointBytes = 4096;
constexpr int kMaxStuckWriters = 3;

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
  bool delay = false;        // compressed a rotation later
  bool late_reopen = false;  // the application may reopen its log some steps after a rename
  int stuck_writers = 0;     // writers that keep the file they opened first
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
    if (stuck_writers == 1) s += ", a writer that never reopens";
    if (stuck_writers > 1) s += ", " + std::to_string(stuck_writers) + " writers that never reopen";
    return s + ", grace " + std::to_string(grace_ms) + " ms";
  }
};

enum class Action { kWrite, kWriteStuck, kRotate, kTruncate, kReopen, kRegrow, kRead };

struct Step {
  Action action = Action::kWrite;
  int64_t advance_ms = 0;  // the clock moves first
  int lines = 0;           // writes
  int writer = 0;          // kWriteStuck: which of the writers that never reopen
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

int64_t Advance(Rng& rng) {
  const int r = rng.Below(100);
  return r < 50 ? rng.Below(200) : r < 85 ? 200 + rng.Below(2800) : 3000 + rng.Below(12000);
}

Step ReadStep(Rng& rng, int64_t advance_ms) {
  Step step{.action = Action::kRead, .advance_ms = advance_ms};
  step.store = rng.Percent(80);
  step.limit = rng.Percent(30) ? 1 + rng.Below(3) : rng.Percent(50) ? 5000 : 4 + rng.Below(8);
  return step;
}

// The seed picks the naming (in turn), the rest of the scheme and the steps.
// Single steps come from one stream; the rest, added later (keep counts of
// one and above eight, more writers that never reopen, and the segments:
// bursts, empty rotations, reads inside a copy's window, copies while the
// agent is stopped), from a second, so that a seed's single steps stay as
// they were drawn before.
class PlanMaker {
 public:
  explicit PlanMaker(uint64_t seed) : rng_(seed), more_(seed ^ 0x9e3779b97f4a7c15) {
    plan_.seed = seed;
  }

  Plan Make() {
    Scheme& s = plan_.scheme;
    s.naming = static_cast<Naming>(plan_.seed % 4);
    const bool renamed = s.naming == Naming::kNumbered || s.naming == Naming::kDated;
    const bool copied = s.naming == Naming::kCopyTruncate;
    if (s.naming != Naming::kRecreate && !rng_.Percent(50)) {
      s.compression = rng_.Percent(50) ? Compression::kGzip : Compression::kZstd;
      s.delay = rng_.Percent(50);
    }
    if (s.naming == Naming::kNumbered) s.keep = rng_.Percent(50) ? 0 : 2 + rng_.Below(4);
    if (copied) s.keep = rng_.Percent(30) ? 0 : 1 + rng_.Below(4);
    s.late_reopen = !copied && rng_.Percent(50);
    const bool stuck_renamed = renamed && rng_.Percent(50);
    s.grace_ms = 1000 * (1 + rng_.Below(3));
    const int rotate_pct = 8 + rng_.Below(25);
    const int count = 40 + rng_.Below(41);

    if (s.naming == Naming::kNumbered || copied) {
      const int k = more_.Below(100);
      if (k < 25) s.keep = 9 + more_.Below(12);
      if (k >= 25 && k < 40) s.keep = 1;
    }
    // Under delete and recreate, writers that never reopen write on into
    // removed files.
    const bool stuck = stuck_renamed || (s.naming == Naming::kRecreate && more_.Percent(30));
    s.stuck_writers = stuck ? 1 + more_.Below(kMaxStuckWriters) : 0;
    for (int w = 1; w < kMaxStuckWriters; ++w) starts_[w] = 1 + more_.Below(count);
    const bool bursts = more_.Percent(25);
    const bool empties = more_.Percent(s.naming == Naming::kRecreate || s.keep == 1 ? 60 : 25);
    const bool stopped_copies = copied && more_.Percent(50);

    int held = 0, reopen_in = 0, truncate_in = 0;
    int64_t carried_ms = 0;
    while (base_steps_ < count) {
      if (reopen_in == 0 && truncate_in == 0 && held == 0) {
        if (bursts && more_.Percent(2)) Burst();
        if (empties && more_.Percent(4)) EmptyRotations();
        if (stopped_copies && more_.Percent(3)) StoppedCopies();
      }
      if (truncate_in > 0 && held == 0 && more_.Percent(60)) Add(ReadStep(more_, Advance(more_)));

      Step step;
      step.advance_ms = Advance(rng_) + std::exchange(carried_ms, 0);
      if (reopen_in > 0 && --reopen_in == 0) {
        step.action = Action::kReopen;
      } else if (truncate_in > 0 && --truncate_in == 0) {
        step.action = Action::kTruncate;
      } else {
        if (held > 0) --held;
        const int roll = rng_.Below(100);
        if (roll < rotate_pct && reopen_in == 0 && truncate_in == 0) {
          step.action = Action::kRotate;
          if (copied) {
            step.at_once = rng_.Percent(50);
            if (!step.at_once) truncate_in = 1 + rng_.Below(4);
          } else if (s.late_reopen) {
            step.at_once = rng_.Percent(50);
            if (!step.at_once) reopen_in = 1 + rng_.Below(4);
          }
        } else if (roll < rotate_pct + 8) {
          // Once a restart; now only the clock moves (the restarting agent
          // restarts at every read, the straight one never).
          carried_ms = step.advance_ms;
          ++base_steps_;
          continue;
        } else if (roll < rotate_pct + 13) {
          held = 3 + rng_.Below(8);  // the agent reads nothing for a while
          continue;
        } else if (roll < rotate_pct + 45 || held > 0) {
          // The first stream drew this for renamed logs only.
          const bool by_stuck = stuck && (renamed ? rng_ : more_).Percent(30);
          step.lines = 1 + rng_.Below(4);
          if (by_stuck) {
            step.action = Action::kWriteStuck;
            step.writer = more_.Below(StartedWriters());
          }
        } else {
          step = ReadStep(rng_, step.advance_ms);
        }
      }
      Add(step);
      ++base_steps_;
    }
    return std::move(plan_);
  }

 private:
  void Add(const Step& step) { plan_.steps.push_back(step); }

  int StartedWriters() const {
    int started = 0;
    for (int w = 0; w < plan_.scheme.stuck_writers; ++w) started += starts_[w] <= base_steps_;
    return started;
  }

  // A write of a few lines by the application or, now and then, by a
  // writer that never reopens.
  Step Write() {
    Step step{
        .action = Action::kWrite, .advance_ms = more_.Below(300), .lines = 1 + more_.Below(3)};
    if (StartedWriters() > 0 && more_.Percent(40)) {
      step.action = Action::kWriteStuck;
      step.writer = more_.Below(StartedWriters());
    }
    return step;
  }

  // Twenty to forty rotations in a row, a few writes between them, no read.
  void Burst() {
    for (int n = 20 + more_.Below(21); n > 0; --n) {
      for (int w = more_.Below(3); w > 0; --w) Add(Write());
      Add(Step{.action = Action::kRotate, .advance_ms = more_.Below(200)});
    }
  }

  // Rotations with nothing written between them, now and then a read.
  void EmptyRotations() {
    for (int n = 2 + more_.Below(4); n > 0; --n) {
      Add(Step{.action = Action::kRotate, .advance_ms = Advance(more_)});
      if (more_.Percent(40)) Add(ReadStep(more_, Advance(more_)));
    }
  }

  // Two copies and truncations while the agent is stopped, then the log
  // grows past its size at the last read.
  void StoppedCopies() {
    for (int copy = 0; copy < 2; ++copy) {
      for (int w = 1 + more_.Below(3); w > 0; --w) Add(Write());
      const bool at_once = more_.Percent(50);
      Add(Step{.action = Action::kRotate, .advance_ms = Advance(more_), .at_once = at_once});
      if (at_once) continue;
      for (int w = more_.Below(3); w > 0; --w) Add(Write());
      Add(Step{.action = Action::kTruncate, .advance_ms = Advance(more_)});
    }
    Add(Step{.action = Action::kRegrow, .advance_ms = Advance(more_)});
  }

  Plan plan_;
  Rng rng_, more_;
  int base_steps_ = 0;
  // The single step from which each writer that never reopens writes.
  std::array<int, kMaxStuckWriters> starts_{};
};

Plan MakePlan(uint64_t seed) { return PlanMaker(seed).Make(); }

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

template <typename Strings>
std::string Joined(const Strings& parts, const std::string& sep = " ") {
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

// What a sequence is judged by; a search counts failing seeds by these.
enum class Check {
  kReadFailed,
  kTwice,
  kUnread,
  kCursor,
  kBeyondStraight,
  kMissedInPlainFile,
  kDiscontinuities,
  kIdempotence,
  kRest,
};
constexpr const char* kCheckNames[] = {
    "read failed",
    "delivered twice",
    "left unread in a plain file",
    "cursor invalid, too large or changed by the state file",
    "restarting delivered what straight did not, still in a plain file",
    "restarting missed lines still in a plain file",
    "discontinuities",
    "read again at the same time moved",
    "cursors never rested",
};

// What failed: a check, the agent it failed for (none for the checks
// that compare the two) and the details.
class Findings {
 public:
  // Once: a fault a read finds is often found again by every read after.
  void Add(Check check, const std::string& who, const std::string& what) {
    const Finding found{check, who, what};
    if (std::find(found_.begin(), found_.end(), found) == found_.end()) found_.push_back(found);
  }
  void Add(Check check, const std::string& what) { Add(check, "", what); }

  bool empty() const { return found_.empty(); }
  // One line: the checks that failed.
  std::string Summary() const {
    std::vector<std::string> names;
    for (const Finding& f : found_) {
      std::string name = kCheckNames[static_cast<int>(f.check)];
      if (!f.who.empty()) name += " (" + f.who + ")";
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return Joined(names, "; ");
  }
  std::string Text() const {
    std::string out;
    for (const Finding& f : found_) {
      out += std::string(kCheckNames[static_cast<int>(f.check)]) + ": " +
             (f.who.empty() ? "" : f.who + ": ") + f.what + "\n";
    }
    return out;
  }

 private:
  struct Finding {
    Check check;
    std::string who;
    std::string what;
    bool operator==(const Finding&) const = default;
  };
  std::vector<Finding> found_;
};

// A state file as the agent uses it: loaded when a process starts, saved
// after each read it stores.
class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}

  // Saves the cursor and opens the file again, as the next process does;
  // the cursor it loads.
  base::Result<agentstate::Cursor> SaveAndReopen(const agentstate::Cursor& c) {
    if (!opened_) {
      base::Result<agentstate::OpenedState> first = agentstate::Open(path_);
      if (!first) return base::Fail(first.error());
      opened_.emplace(std::move(*first));
    }
    opened_->state.streams["app"] = c;
    if (base::Status s = opened_->store.Save(opened_->state); !s) return base::Fail(s.error());
    base::Result<agentstate::OpenedState> next = agentstate::Open(path_);
    if (!next) return base::Fail(next.error());
    opened_.emplace(std::move(*next));
    return opened_->state.streams["app"];
  }

 private:
  const std::string path_;
  std::optional<agentstate::OpenedState> opened_;
};

// Checks every cursor a read returns: valid, small enough for a checkpoint,
// and the same after a trip through a state file (each distinct cursor
// once: both agents mostly return the same ones).
class CursorCheck {
 public:
  CursorCheck(const std::string& dir, Findings& findings)
      : file_(dir + "/check.json"), findings_(findings) {}

  // False when the cursor is not valid (a state file would refuse it).
  bool Valid(const std::string& who, const agentstate::Cursor& c) {
    const std::string encoded = agentstate::EncodeCursor(c);
    if (!agentstate::ValidCursor(c)) {
      findings_.Add(Check::kCursor, who, "invalid cursor " + encoded);
      return false;
    }
    if (encoded.size() > kMaxCheckpointBytes) {
      findings_.Add(
          Check::kCursor, who,
          "a cursor of " + std::to_string(encoded.size()) + " bytes, more than a checkpoint holds");
    }
    return true;
  }

  void RoundTrip(const std::string& who, const agentstate::Cursor& c) {
    if (round_tripped_.contains(agentstate::EncodeCursor(c))) return;
    Compare(who, c, file_.SaveAndReopen(c));
  }

  // `loaded` is what a state file gave back for `saved`.
  void Compare(const std::string& who, const agentstate::Cursor& saved,
               const base::Result<agentstate::Cursor>& loaded) {
    if (!loaded) {
      findings_.Add(Check::kCursor, who, "state file: " + loaded.error().message());
    } else if (*loaded != saved) {
      findings_.Add(Check::kCursor, who,
                    "the state file turned " + agentstate::EncodeCursor(saved) + " into " +
                        agentstate::EncodeCursor(*loaded));
    } else {
      round_tripped_.insert(agentstate::EncodeCursor(saved));
    }
  }

 private:
  StateFile file_;
  Findings& findings_;
  std::set<std::string> round_tripped_;
};

// One agent reading the log, with the lines it delivered (stored results
// only). The restarting agent is a new process at every read: a new Tailer
// reads from the cursor loaded from its state file, and the cursor of a
// read it stores is saved there and loaded by the next process.
class Reader {
 public:
  Reader(std::string name, bool restarting, base::Duration grace, const std::string& dir)
      : name_(std::move(name)),
        restarting_(restarting),
        grace_(grace),
        state_(dir + "/" + name_ + ".json") {
    if (!restarting_) tailer_.emplace(grace_);
  }

  struct Outcome {
    bool ok = false;
    std::vector<std::string> ids;
    std::vector<std::string> again;  // delivered before
    agentstate::Cursor input, cursor;
  };

  // Reads once at `now`, and keeps the result when `store`.
  Outcome Read(const Source& source, int limit, base::Time now, bool store, CursorCheck& check,
               Findings& findings) {
    Outcome out{.input = restarting_ ? loaded_ : cursor_};
    std::optional<Tailer> process;
    Tailer& tailer = restarting_ ? process.emplace(grace_) : *tailer_;
    base::Result<ReadResult> r = tailer.Read(source, out.input, limit, now);
    if (!r) {
      findings.Add(Check::kReadFailed, name_, r.error().message());
      return out;
    }
    out.ok = true;
    out.cursor = r->cursor;
    for (const auto& o : r->records) out.ids.push_back(o.correlation_id);
    if (!check.Valid(name_, r->cursor)) {
      // Kept in memory; a state file refuses it.
    } else if (store && restarting_) {
      base::Result<agentstate::Cursor> loaded = state_.SaveAndReopen(r->cursor);
      check.Compare(name_, r->cursor, loaded);
      if (loaded) loaded_ = *loaded;
    } else {
      check.RoundTrip(name_, r->cursor);
    }
    if (store) {
      cursor_ = r->cursor;
      for (const std::string& id : out.ids) {
        if (++delivered_[id] == 2) out.again.push_back(id);
      }
    }
    return out;
  }

  const std::string& name() const { return name_; }
  const agentstate::Cursor& cursor() const { return cursor_; }
  const std::map<std::string, int>& delivered() const { return delivered_; }

 private:
  const std::string name_;
  const bool restarting_;
  const base::Duration grace_;
  std::optional<Tailer> tailer_;  // the straight agent's
  StateFile state_;               // the restarting agent's
  agentstate::Cursor loaded_;     // from it, by the process that reads next
  agentstate::Cursor cursor_;     // the last stored
  std::map<std::string, int> delivered_;
};

// Runs a plan on a log in a directory of its own, read by both agents, and
// keeps a log of what happened, one entry a step. Every file the steps make
// gets a number (#n), and so does app.log at each truncation: the file a
// line was written into.
class Sequence {
 public:
  explicit Sequence(const Scheme& scheme)
      : scheme_(scheme),
        straight_("straight", false, scheme.grace_ms * base::kMillisecond, state_dir_.path()),
        restarting_("restarting", true, scheme.grace_ms * base::kMillisecond, state_dir_.path()) {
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
        Write(stuck_[step.writer], std::string(1, "stu"[step.writer]), step.lines);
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
      case Action::kRegrow: {
        int64_t size = Size(kLog);
        int lines = 0;
        do {
          size += static_cast<int64_t>(Line("a" + std::to_string(last_id_ + ++lines)).size());
        } while (size <= size_at_last_read_);
        Write(app_, "a", lines, "grow past the size at the last read: write");
        break;
      }
      case Action::kRead:
        Read(step.store, step.limit);
        break;
    }
  }

  // A copy's truncation is done and the writers stop; both agents read,
  // the clock far past the hold bound each time, until twice in a row no
  // record comes and no cursor moves. Then each reads once more at the same
  // time, and what they delivered is judged.
  void Finish() {
    if (truncate_pending_) Do(Step{.action = Action::kTruncate});
    app_.reset();
    for (base::UniqueFd& writer : stuck_) writer.reset();
    Note("writers stop");
    for (int quiet = 0, round = 0; quiet < 2; ++round) {
      if (round == 40) {
        findings_.Add(Check::kRest, "still moving after 40 reads 30 s apart");
        break;
      }
      now_ms_ += 30000;
      quiet = Read(true, kMaxRecordLimit) ? 0 : quiet + 1;
    }
    std::string what = "read again at the same time (not stored)";
    for (Reader* reader : Readers()) {
      const Reader::Outcome o =
          reader->Read(source(), kMaxRecordLimit, Now(), false, check_, findings_);
      what += ReadNote(*reader, o);
      if (o.ok && (o.cursor != o.input || !o.ids.empty())) {
        findings_.Add(Check::kIdempotence, reader->name(),
                      (o.ids.empty() ? "" : Joined(o.ids) + "; ") +
                          agentstate::EncodeCursor(o.input) + " became " +
                          agentstate::EncodeCursor(o.cursor));
      }
    }
    Note(what);
    Judge();
  }

  const Findings& findings() const { return findings_; }
  const std::string& log() const { return log_; }

 private:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  Source source() const { return Source{"requestlog_jsonl", Path(kLog), {}}; }
  base::Time Now() const { return kStart.Add(now_ms_ * base::kMillisecond); }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return stat(Path(name).c_str(), &st) == 0;
  }
  int64_t Size(const std::string& name) const {
    struct stat st {};
    return stat(Path(name).c_str(), &st) == 0 ? st.st_size : 0;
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

  // "#n", the number of the file that holds the inode number now.
  std::string Label(uint64_t inode) const {
    if (inode == 0) return "none";
    auto it = file_at_inode_.find(inode);
    return it == file_at_inode_.end() ? "inode " + std::to_string(inode)
                                      : "#" + std::to_string(it->second);
  }
  // A new file made at `name`: its number, and the number of the file that
  // had its inode number before, if any.
  std::string NewFile(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0) << name;
    const std::string before = Label(st.st_ino);
    file_at_inode_[st.st_ino] = ++files_;
    std::string label = "#" + std::to_string(files_);
    if (before.starts_with("#")) label += ", the inode number of " + before;
    return label;
  }
  int FileOf(int fd) const {
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    auto it = file_at_inode_.find(st.st_ino);
    return it == file_at_inode_.end() ? 0 : it->second;
  }
  std::string Describe(const agentstate::Cursor& c) const {
    std::string out = "at " + Label(c.inode) + ":" + std::to_string(c.offset);
    if (c.discontinuities > 0) out += ", " + std::to_string(c.discontinuities) + " lost";
    if (!c.files.empty()) out += ", after";
    static const char* const kRoles[] = {"", " followed", " given up", " waiting"};
    for (const agentstate::FileRecord& f : c.files) {
      out += " " + Label(f.inode) + ":" + std::to_string(f.offset) +
             kRoles[static_cast<int>(f.role)];
    }
    return out;
  }

  // The name of the file open at `fd`, as the directory lists it now, and
  // its number.
  std::string NameOf(int fd) const {
    struct stat st {};
    const std::string label = " (#" + std::to_string(FileOf(fd)) + ")";
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) return "a removed file" + label;
    for (const std::string& name : Names()) {
      struct stat at {};
      if (stat(Path(name).c_str(), &at) == 0 && at.st_ino == st.st_ino) return name + label;
    }
    return "?";
  }

  // Opens the log for appending, as the application does; a new file when
  // there is none.
  void OpenLog(base::UniqueFd& writer) {
    const bool made = !Exists(kLog);
    writer.reset(open(Path(kLog).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(writer.valid());
    if (made) did_.push_back("opened as a new file " + NewFile(kLog));
  }

  // Appends `lines` lines with new ids to the file the writer has open (it
  // opens the log first).
  void Write(base::UniqueFd& writer, const std::string& prefix, int lines,
             const std::string& what = "write") {
    did_.clear();
    if (!writer.valid()) OpenLog(writer);
    ASSERT_TRUE(writer.valid());
    const int file = FileOf(writer.get());
    std::vector<std::string> ids;
    std::string data;
    for (int i = 0; i < lines; ++i) {
      ids.push_back(prefix + std::to_string(++last_id_));
      written_into_[ids.back()] = file;
      data += Line(ids.back());
    }
    ASSERT_EQ(write(writer.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    const struct timespec now = Clock(), times[2] = {now, now};
    EXPECT_EQ(futimens(writer.get(), times), 0);
    Note(what + " " + Joined(ids) + " -> " + NameOf(writer.get()) +
         (did_.empty() ? "" : "; " + Joined(did_, "; ")));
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
    did_.push_back("touch " + kLog + " " + NewFile(kLog));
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
    did_.push_back((gzip ? "gzip " : "zstd ") + name + " " + NewFile(to));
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
        did_.push_back("cp " + kLog + " " + Numbered(1) + " " + NewFile(Numbered(1)));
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

  // Copy then truncate: the copied log is truncated, and is another file
  // from here on.
  void Truncate() {
    if (!truncate_pending_) return;
    truncate_pending_ = false;
    ASSERT_EQ(truncate(Path(kLog).c_str(), 0), 0);
    SetTime(kLog, Clock());
    struct stat st {};
    ASSERT_EQ(stat(Path(kLog).c_str(), &st), 0);
    file_at_inode_[st.st_ino] = ++files_;
    did_.push_back("truncate " + kLog + " (#" + std::to_string(files_) + " from here)");
  }

  // The application reopens its log.
  void Reopen(bool note = true) {
    OpenLog(app_);
    if (note) Note("the application reopens " + kLog);
  }

  std::string ReadNote(const Reader& reader, const Reader::Outcome& o) const {
    std::string out = "\n                 " + reader.name() + ":";
    out.resize(31, ' ');
    if (!o.ok) return out + "failed";
    out += o.ids.empty() ? "nothing" : Joined(o.ids);
    if (!o.again.empty()) out += "   <-- again: " + Joined(o.again);
    return out + "; " + (o.cursor == o.input ? "cursor unchanged" : Describe(o.cursor));
  }

  // The restarting agent reads first: the straight one's cursors then are
  // mostly ones its state file checked already.
  std::array<Reader*, 2> Readers() { return {&restarting_, &straight_}; }

  // The files in the directory now, uncompressed, by their numbers.
  std::set<int> PlainFiles() const {
    std::set<int> files;
    for (const std::string& name : Names()) {
      struct stat st {};
      if (Compressed(name) || stat(Path(name).c_str(), &st) != 0) continue;
      auto it = file_at_inode_.find(st.st_ino);
      if (it != file_at_inode_.end()) files.insert(it->second);
    }
    return files;
  }

  // The files the restarting agent's cursor names (its own, and those it
  // follows or waits to read), by their numbers.
  std::set<int> Named(const agentstate::Cursor& c) const {
    std::set<int> files;
    auto add = [&](uint64_t inode) {
      auto it = file_at_inode_.find(inode);
      if (it != file_at_inode_.end()) files.insert(it->second);
    };
    if (c.inode != 0) add(c.inode);
    for (const agentstate::FileRecord& f : c.files) {
      if (f.role == agentstate::FileRole::kFollowed || f.role == agentstate::FileRole::kWaiting) {
        add(f.inode);
      }
    }
    return files;
  }

  // Both agents read; true when either got records or moved its cursor.
  bool Read(bool store, int limit) {
    // Files the restarting agent's cursor named that are gone since: only a
    // descriptor held across a restart could tell what they still held.
    const std::set<int> plain = PlainFiles();
    for (int f : named_) {
      if (!plain.contains(f)) gone_under_cursor_.insert(f);
    }
    size_at_last_read_ = Size(kLog);
    std::string what = "read (limit " + std::to_string(limit) + (store ? ")" : ", not stored)");
    bool moved = false;
    for (Reader* reader : Readers()) {
      const Reader::Outcome o = reader->Read(source(), limit, Now(), store, check_, findings_);
      what += ReadNote(*reader, o);
      moved = moved || !o.ids.empty() || o.cursor != o.input;
    }
    named_ = Named(restarting_.cursor());
    Note(what);
    return moved;
  }

  // The lines in the uncompressed files now, and where.
  std::map<std::string, std::string> PlainLines() const {
    std::map<std::string, std::string> lines;
    for (const std::string& name : Names()) {
      if (Compressed(name)) continue;
      for (const std::string& id : IdsIn(ReadFile(Path(name)))) lines[id] = name;
    }
    return lines;
  }

  void Judge() {
    const std::map<std::string, std::string> plain = PlainLines();
    for (const Reader* reader : {&straight_, &restarting_}) {
      std::vector<std::string> twice;
      for (const auto& [id, times] : reader->delivered()) {
        if (times > 1) twice.push_back(id);
      }
      if (!twice.empty()) findings_.Add(Check::kTwice, reader->name(), Joined(twice));
      std::vector<std::string> unread;
      for (const auto& [id, name] : plain) {
        if (!reader->delivered().contains(id)) unread.push_back(id + " in " + name);
      }
      if (!unread.empty()) findings_.Add(Check::kUnread, reader->name(), Joined(unread));
    }

    // Lines only one agent delivered: the straight agent reads through the
    // descriptors it held what the restarting one cannot, and reading more
    // may leave it behind the other under a small record limit.
    std::vector<std::string> extra_in_plain, missed_in_plain;
    std::set<int> missed_files, extra_files;
    for (const auto& [id, times] : restarting_.delivered()) {
      if (straight_.delivered().contains(id)) continue;
      auto file = written_into_.find(id);
      extra_files.insert(file == written_into_.end() ? 0 : file->second);
      if (plain.contains(id)) extra_in_plain.push_back(id + " in " + plain.at(id));
    }
    for (const auto& [id, times] : straight_.delivered()) {
      if (restarting_.delivered().contains(id)) continue;
      auto file = written_into_.find(id);
      missed_files.insert(file == written_into_.end() ? 0 : file->second);
      if (plain.contains(id)) missed_in_plain.push_back(id + " in " + plain.at(id));
    }
    if (!extra_in_plain.empty()) findings_.Add(Check::kBeyondStraight, Joined(extra_in_plain));
    if (!missed_in_plain.empty()) findings_.Add(Check::kMissedInPlainFile, Joined(missed_in_plain));

    const uint64_t straight = straight_.cursor().discontinuities;
    const uint64_t restarting = restarting_.cursor().discontinuities;
    std::set<int> told_by_descriptor = missed_files;
    told_by_descriptor.insert(gone_under_cursor_.begin(), gone_under_cursor_.end());
    const uint64_t m = told_by_descriptor.size();
    const uint64_t behind = extra_files.size();
    // Once the two read different lines they may fall apart in time too (the
    // one that read more can lag behind the other and see another copy or
    // truncation): each file that set them apart may change either count.
    const uint64_t apart = m + behind;
    if (restarting + apart < straight || restarting > straight + apart) {
      std::vector<std::string> files;
      for (int f : told_by_descriptor) files.push_back("#" + std::to_string(f));
      findings_.Add(Check::kDiscontinuities,
                    "straight " + std::to_string(straight) + ", restarting " +
                        std::to_string(restarting) + ", with " + std::to_string(m) +
                        " files missed or gone under the cursor" +
                        (m > 0 ? " (" + Joined(files) + ")" : "") + " and lines of " +
                        std::to_string(behind) + " files only the restarting agent delivered");
    }
  }

  const Scheme scheme_;
  testutil::ScopedTempDir dir_;        // the log's
  testutil::ScopedTempDir state_dir_;  // the agents' state files
  Findings findings_;
  CursorCheck check_{state_dir_.path(), findings_};
  Reader straight_;
  Reader restarting_;
  int64_t now_ms_ = 0;
  base::UniqueFd app_;                                  // reopens the log when told
  std::array<base::UniqueFd, kMaxStuckWriters> stuck_;  // keep the file they opened first
  int last_id_ = 0;
  int rotations_ = 0;
  bool truncate_pending_ = false;
  int64_t size_at_last_read_ = 0;
  int files_ = 0;
  std::map<uint64_t, int> file_at_inode_;    // the file each inode number is now
  std::set<int> named_;                      // by the restarting agent's cursor
  std::set<int> gone_under_cursor_;
  std::map<std::string, int> written_into_;  // the file each line was written into
  std::vector<std::string> did_;             // the commands of the step being run
  std::string log_;
  int step_ = 0;
};

// Seeds 1 to 48; numbered rotations compressed a rotation later, which
// those lack; seeds an earlier search found faults with (short copies read
// again, copies not truncated yet, a rotated file written after it was
// left, times of files a stuck writer changed later, records of empty
// files, a restart on an empty copy); then seeds for the sequences added
// since, and for the ways a search found the two agents to part.
constexpr uint64_t kSeeds[] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
    27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 108,
    152, 208, 124, 218, 376, 837, 266, 294, 296, 1322, 1346, 1822, 1865, 3454, 4193, 4300, 11778,
    11814, 16700,
    // Bursts of rotations: numbered keeping one (empty logs among them),
    // dated with three writers that never reopen, numbered keeping all,
    // copy then truncate keeping one, delete and recreate with three
    // writers on removed files.
    1992, 829, 1940, 1946, 751,
    // Three writers that never reopen, numbered keeping one, zstd at once.
    520,
    // Two copies and truncations while the agent is stopped, gzip and zstd
    // a rotation later.
    1966, 1790,
    // More files kept than a cursor remembers: numbered, zstd at once; copy
    // then truncate, zstd at once, reads between copies and truncations.
    424, 1846,
    // Empty logs deleted and recreated.
    1255,
    // The straight agent delivers lines twice (1474, 1641), returns a
    // cursor with more files than it may hold (1600), loses lines the
    // restarting one delivers (1214), leaves lines a writer that never
    // reopens adds later unread (1609); the restarting agent counts a loss
    // again at every restart (1722), returns a cursor with more files than
    // it may hold (372).
    1474, 1641, 1600, 1214, 1609, 1722, 372};

constexpr const char* kSeedsVariable = "SKELMIR_ROTATION_SEEDS";

// "17" or "3-9".
std::optional<std::pair<uint64_t, uint64_t>> SeedRange(std::string_view part) {
  const char* const end = part.data() + part.size();
  uint64_t from = 0, to = 0;
  std::from_chars_result r = std::from_chars(part.data(), end, from);
  to = from;
  if (r.ec == std::errc() && r.ptr != end && *r.ptr == '-') r = std::from_chars(r.ptr + 1, end, to);
  if (r.ec != std::errc() || r.ptr != end || to < from) return std::nullopt;
  return std::pair(from, to);
}

// The seeds a search asks for ("1-5000", "3,9-12"); null for the table.
const char* SearchedSeeds() {
  const char* spec = std::getenv(kSeedsVariable);
  return spec != nullptr && *spec != '\0' ? spec : nullptr;
}

std::vector<uint64_t> SeedsToRun() {
  const char* spec = SearchedSeeds();
  if (spec == nullptr) return {std::begin(kSeeds), std::end(kSeeds)};
  std::vector<uint64_t> seeds;
  for (std::string_view rest = spec; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    const auto range = SeedRange(part);
    if (!range) {
      std::fprintf(stderr, "%s: \"%.*s\" is not a seed or a range of seeds\n", kSeedsVariable,
                   static_cast<int>(part.size()), part.data());
      std::exit(2);
    }
    for (uint64_t seed = range->first; seed <= range->second; ++seed) seeds.push_back(seed);
  }
  return seeds;
}

class RandomRotationTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomRotationTest, RestartingAgentKeepsUpWithOneThatRunsOn) {
  const Plan plan = MakePlan(GetParam());
  Sequence run(plan.scheme);
  for (const Step& step : plan.steps) run.Do(step);
  run.Finish();
  if (run.findings().empty()) return;
  // A search prints the whole story of its first few failing seeds only.
  static int full_logs = SearchedSeeds() == nullptr ? -1 : 3;
  if (full_logs == 0) {
    ADD_FAILURE() << "seed " << plan.seed << " (" << plan.scheme.Describe()
                  << "): " << run.findings().Summary();
    return;
  }
  if (full_logs > 0) --full_logs;
  ADD_FAILURE() << "seed " << plan.seed << "\n"
                << run.findings().Text()
                << "steps (lines a<n> by the application, s<n>, t<n>, u<n> by the writers that "
                   "never reopen; #<n> a file, app.log a new one at each truncation):\n"
                << run.log();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRotationTest, ::testing::ValuesIn(SeedsToRun()),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

}  // namespace
}  // namespace skelmir::tailer
