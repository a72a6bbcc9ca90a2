#include "agent/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "hostmetrics/hostmetrics.h"
#include "query/parse.h"
#include "testutil/temp_dir.h"

namespace skelmir::agent {
namespace {

const std::string kCredential = "skl1.web-01." + std::string(64, 'a');
const base::Time kNow = base::Time::Date(2026, 3, 4, 10, 0, 0, 0);
const std::string kSegment(64, 'd');

// Answers like a correct server unless told to fail a stream's sequence or
// to answer a rule's transition in a given way.
class FakeSender : public Sender {
 public:
  std::vector<std::string> sent;  // "stream/sequence"
  std::vector<model::AlertTransition> transitions;
  std::set<std::string> fail;     // "stream/sequence"
  std::map<std::string, std::string> transition_mode;  // rule -> "epoch" | "refuse"

  base::Result<storage::Ack> Send(const base::Context&, const model::Batch& b) override {
    std::string key = b.stream_id + "/" + std::to_string(b.sequence);
    sent.push_back(key);
    batches.push_back(b);
    if (fail.contains(key)) return base::Fail("boom");
    return storage::Ack{b.source_id, b.stream_id, b.sequence, kSegment, *b.Digest(), false};
  }
  base::Result<storage::SourceAlertTransitionAck> SendAlertTransition(
      const base::Context&, const model::AlertTransition& t) override {
    transitions.push_back(t);
    std::string mode = transition_mode[t.rule_id];
    if (mode == "refuse") {
      return base::Fail(base::Error::WithCause("source alert transition returned HTTP 422",
                                               ErrTransitionRefused));
    }
    std::string epoch = mode == "epoch" ? std::string(32, '0') : t.agent_epoch;
    return storage::SourceAlertTransitionAck{"web-01", t.rule_id, t.rule_revision, epoch,
                                             t.sequence, *t.Digest(), false};
  }
  std::vector<model::Batch> batches;
};

class RunnerTest : public ::testing::Test {
 protected:
  config::Agent Config() {
    config::Agent c;
    c.server_url = "https://example.net";
    c.spool_dir = Path("spool");
    c.state_file = Path("spool/state.json");
    c.max_spool_bytes = spool::kMinQuotaBytes;
    c.max_spool_age = 72 * base::kHour;
    c.batch_records = 1500;
    return c;
  }
  config::AgentSource TailSource(const std::string& stream) {
    return config::AgentSource{.kind = "requestlog_jsonl", .path = Path(stream + ".log"),
                               .stream_id = stream};
  }
  void Append(const std::string& stream, int lines, int from = 0) {
    std::ofstream out(Path(stream + ".log"), std::ios::app);
    for (int i = 0; i < lines; ++i) out << "{\"request_id\":\"r" << from + i << "\"}\n";
  }
  config::AgentAlertRule RuleOn(const std::string& id, const std::string& stream) {
    config::AgentAlertRule r;
    r.version = 1;
    r.id = id;
    r.revision = 2;
    r.stream_id = stream;
    r.minimum_matches = 1;
    r.ast = *query::Parse("logs", 1000);
    return r;
  }
  Runner Open(config::Agent c) {
    auto sender = std::make_unique<FakeSender>();
    sender_ = sender.get();
    auto r = Runner::OpenWithSender(kCredential, std::move(sender), std::move(c));
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }
  spool::Spool Spool() { return *spool::Spool::Open(Path("spool"), spool::kMinQuotaBytes, 72 * base::kHour); }
  model::Batch Batch(const std::string& stream, uint64_t seq) {
    model::Batch b;
    b.version = 1;
    b.source_id = "web-01";
    b.stream_id = stream;
    b.sequence = seq;
    b.observed_at = kNow;
    b.signal = "logs";
    model::Observation o;
    o.timestamp = kNow;
    o.name = "request";
    o.body = "r" + std::to_string(seq);
    b.records.push_back(o);
    return b;
  }
  void SaveState(const std::map<std::string, agentstate::Cursor>& streams) {
    ASSERT_TRUE(agentstate::Open(Path("spool/state.json")));
    agentstate::State s;
    s.streams = streams;
    ASSERT_TRUE(agentstate::Store(Path("spool/state.json")).Save(s));
  }
  size_t Pending() { return Spool().List()->size(); }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  testutil::ScopedTempDir dir_;
  std::string root_ = dir_.path();
  FakeSender* sender_ = nullptr;
};

TEST_F(RunnerTest, CollectsSpoolsDeliversAndEvaluates) {
  config::Agent c = Config();
  c.sources = {TailSource("app")};
  c.alert_rules = {RuleOn("any", "app"), RuleOn("other", "elsewhere")};
  Append("app", 3);
  Runner runner = Open(c);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(runner.RunOnce(ctx, kNow)) << "first cycle";
  EXPECT_EQ(sender_->sent, (std::vector<std::string>{"app/1"}));
  ASSERT_EQ(sender_->batches[0].records.size(), 3u);
  EXPECT_EQ(sender_->batches[0].source_id, "web-01");
  ASSERT_EQ(sender_->transitions.size(), 1u);
  const model::AlertTransition& t = sender_->transitions[0];
  EXPECT_EQ(t.rule_id, "any");
  EXPECT_EQ(t.agent_epoch, runner.agent_epoch());
  EXPECT_EQ(t.sequence, 1u);
  EXPECT_EQ(t.batch_sequence, 1u);
  EXPECT_EQ(t.segment_digest, kSegment);
  EXPECT_EQ(t.state, "matched");
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(runner.state().streams.at("app").sequence, 1u);

  // Nothing new: nothing sent, the sequence stays; new lines get the next one.
  ASSERT_TRUE(runner.RunOnce(ctx, kNow.Add(base::kSecond)));
  EXPECT_EQ(sender_->sent.size(), 1u);
  Append("app", 2, 3);
  ASSERT_TRUE(runner.RunOnce(ctx, kNow.Add(2 * base::kSecond)));
  EXPECT_EQ(sender_->sent, (std::vector<std::string>{"app/1", "app/2"}));
  EXPECT_EQ(sender_->batches[1].records.size(), 2u);

  auto zero = runner.RunOnce(ctx, base::Time());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "agent cycle time is required");
}

TEST_F(RunnerTest, CrashBetweenSpoolAndStateIsRecovered) {
  // A batch of the first two lines was spooled with its checkpoint, but
  // the state file was never saved: the next run adopts the checkpoint and
  // neither re-reads those lines nor reuses sequence 1.
  Append("app", 2);
  struct stat st;
  ASSERT_EQ(stat(Path("app.log").c_str(), &st), 0);
  SaveState({});
  agentstate::Cursor after{.device = st.st_dev, .inode = st.st_ino, .offset = st.st_size,
                           .sequence = 1};
  ASSERT_TRUE(Spool().PutWithCheckpoint(Batch("app", 1), agentstate::EncodeCursor(after), kNow));
  Append("app", 1, 2);

  config::Agent c = Config();
  c.sources = {TailSource("app")};
  Runner runner = Open(c);
  ASSERT_TRUE(runner.RunOnce(base::Context::Background(), kNow));
  EXPECT_EQ(sender_->sent, (std::vector<std::string>{"app/1", "app/2"}));
  EXPECT_EQ(sender_->batches[0], Batch("app", 1));
  ASSERT_EQ(sender_->batches[1].records.size(), 1u);
  auto state = agentstate::Open(Path("spool/state.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state.streams.at("app").sequence, 2u);
}

TEST_F(RunnerTest, StopBetweenSpoolAndStateSaveLosesAndRepeatsNothing) {
  // A real cycle stopped after its first batch reached the spool and before
  // the cursor state was saved: the spool holds the batch, the state file
  // does not know it, and the next run delivers that batch once under its
  // sequence and gives the next lines the next sequence. The next run is a
  // new process, or the same one, which knows the file from spooling it and
  // must still adopt its whole checkpoint, not only the position it keeps.
  for (bool same_process : {false, true}) {
    SCOPED_TRACE(same_process ? "same process" : "new process");
    root_ = dir_.Path(same_process ? "same" : "new");
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    config::Agent c = Config();
    c.sources = {TailSource("app")};
    Append("app", 2);
    std::optional<Runner> runner = Open(c);
    runner->SetAfterSpoolHookForTesting([] { return false; });
    auto run = runner->RunOnce(base::Context::Background(), kNow);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "agent cycle stopped after spooling");
    ASSERT_EQ(Pending(), 1u);
    auto saved = agentstate::Open(Path("spool/state.json"));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->state.streams.contains("app"));
    auto spooled = Spool().ReadWithCheckpoint(Spool().List()->front());
    ASSERT_TRUE(spooled);
    auto checkpoint = DecodeCheckpoint(spooled->checkpoint);
    ASSERT_TRUE(checkpoint);
    EXPECT_GT(checkpoint->fingerprint_bytes, 0);

    Append("app", 1, 2);
    if (!same_process) {
      runner.reset();
      runner.emplace(Open(c));
    }
    // Called once the next lines are spooled, while the state holds what
    // recovery adopted.
    std::optional<agentstate::Cursor> adopted;
    runner->SetAfterSpoolHookForTesting([&] {
      adopted = runner->state().streams.at("app");
      return true;
    });
    ASSERT_TRUE(runner->RunOnce(base::Context::Background(), kNow.Add(base::kSecond)));
    EXPECT_EQ(adopted, *checkpoint);
    EXPECT_EQ(sender_->sent, (std::vector<std::string>{"app/1", "app/2"}));
    ASSERT_EQ(sender_->batches[0].records.size(), 2u);
    ASSERT_EQ(sender_->batches[1].records.size(), 1u);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(runner->state().streams.at("app").sequence, 2u);
  }
}

TEST_F(RunnerTest, RecoveryCases) {
  const agentstate::Cursor stored{.device = 1, .inode = 2, .offset = 10, .sequence = 5};
  auto with = [](agentstate::Cursor c, uint64_t seq, int64_t offset) {
    c.sequence = seq;
    c.offset = offset;
    return agentstate::EncodeCursor(c);
  };
  struct Case {
    uint64_t file_sequence;
    std::string checkpoint;
    std::string want_error;  // empty: the cycle succeeds
    uint64_t want_sequence;  // the stream's sequence afterwards
  };
  const Case cases[] = {
      {6, with(stored, 6, 20), "", 6},
      {5, with(stored, 5, 10), "", 5},
      {4, with(stored, 4, 3), "", 5},  // behind the state: still delivered
      {5, with(stored, 5, 11), "recover stream s sequence 5: pending spool checkpoint conflicts with agent state", 5},
      // The state moved on without records after the batch was spooled
      // (a dropped line, a rotation to an empty file): no conflict.
      {5, with(stored, 5, 4), "", 5},
      {5, with({.device = 1, .inode = 9, .offset = 40, .sequence = 5}, 5, 40), "", 5},
      // ... or read on in a rotated file beside the cursor's file.
      {5,
       with({.device = 1,
             .inode = 2,
             .files = {agentstate::FileRecord{.device = 1, .inode = 3, .offset = 5}}},
            5, 10),
       "", 5},
      // ... but never past lines the state has not dropped.
      {5, with({.device = 1, .inode = 2, .dropped_records = 1}, 5, 4),
       "recover stream s sequence 5: pending spool checkpoint conflicts with agent state", 5},
      {8, with(stored, 8, 20), "recover stream s sequence 8: pending spool checkpoint has a sequence gap", 5},
      {6, "", "recover stream s sequence 6: pending spool batch lacks a cursor checkpoint", 5},
      {6, with(stored, 7, 20), "recover stream s sequence 6: pending spool checkpoint is invalid", 5},
      {6, with(stored, 0, 20), "recover stream s sequence 6: pending spool checkpoint is invalid", 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    root_ = dir_.Path("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    SaveState({{"s", stored}, {"t", agentstate::Cursor{.sequence = 1}}});
    ASSERT_TRUE(Spool().PutWithCheckpoint(Batch("s", c.file_sequence), c.checkpoint, kNow));
    ASSERT_TRUE(Spool().PutWithCheckpoint(Batch("t", 2), with({}, 2, 0), kNow));
    config::Agent cfg = Config();
    Runner runner = Open(cfg);
    auto result = runner.RunOnce(base::Context::Background(), kNow);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result) << c.checkpoint << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.checkpoint;
      EXPECT_EQ(result.error().message(), c.want_error);
    }
    // The other stream recovers and delivers whatever happens to s, and the
    // file of s is delivered too.
    EXPECT_EQ(runner.state().streams.at("t").sequence, 2u) << c.checkpoint;
    EXPECT_EQ(runner.state().streams.at("s").sequence, c.want_sequence) << c.checkpoint;
    EXPECT_EQ(sender_->sent.size(), 2u) << c.checkpoint;
    EXPECT_EQ(Pending(), 0u) << c.checkpoint;
  }
}

TEST_F(RunnerTest, OutageWithAnUnusableLineKeepsCollecting) {
  // The server is down: the first batch waits in the spool while a line
  // that makes no record moves the cursor. Collection goes on, and once the
  // server is back every line arrives once.
  config::Agent c = Config();
  c.sources = {TailSource("app")};
  Runner runner = Open(c);
  sender_->fail = {"app/1"};
  Append("app", 2);
  ASSERT_FALSE(runner.RunOnce(base::Context::Background(), kNow));
  std::ofstream(Path("app.log"), std::ios::app) << "not json\n";
  auto moved = runner.RunOnce(base::Context::Background(), kNow);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "deliver stream app sequence 1: boom");
  EXPECT_EQ(runner.state().streams.at("app").dropped_records, 1u);
  Append("app", 3, 2);
  moved = runner.RunOnce(base::Context::Background(), kNow);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "deliver stream app sequence 1: boom");
  EXPECT_EQ(Pending(), 2u);

  // A later process sees the same pending files and passes them too.
  sender_->fail.clear();
  Runner later = Open(c);
  ASSERT_TRUE(later.RunOnce(base::Context::Background(), kNow));
  EXPECT_EQ(sender_->sent, (std::vector<std::string>{"app/1", "app/2"}));
  EXPECT_EQ(sender_->batches[0].records.size() + sender_->batches[1].records.size(), 5u);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(RunnerTest, PendingFilesAreVerifiedOncePerProcess) {
  SaveState({});
  for (uint64_t seq : {1, 2}) {
    ASSERT_TRUE(Spool().PutWithCheckpoint(Batch("s", seq), "{\"sequence\":" + std::to_string(seq) + "}", kNow));
  }
  Runner runner = Open(Config());
  sender_->fail = {"s/1"};
  ASSERT_FALSE(runner.RunOnce(base::Context::Background(), kNow));
  // Damage the second file behind the runner's back: this process verified
  // it already and does not read it again while it waits behind s/1; a new
  // process finds the damage.
  std::string second = (*Spool().List())[1].path;
  std::string bytes = *base::ReadFileBounded(second, spool::kMaxFileBytes);
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(second, std::ios::trunc) << bytes;
  auto again = runner.RunOnce(base::Context::Background(), kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "deliver stream s sequence 1: boom");
  Runner fresh = Open(Config());
  auto found = fresh.RunOnce(base::Context::Background(), kNow);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("recover stream s sequence 2: spool checksum mismatch\n"))
      << found.error().message();
}

TEST_F(RunnerTest, FailedStreamStopsAtItsFirstFailure) {
  SaveState({});
  for (uint64_t seq : {1, 2, 3}) {
    ASSERT_TRUE(Spool().PutWithCheckpoint(Batch("a", seq), "{\"sequence\":" + std::to_string(seq) + "}", kNow));
  }
  for (uint64_t seq : {1, 2}) {
    ASSERT_TRUE(Spool().PutWithCheckpoint(Batch("b", seq), "{\"sequence\":" + std::to_string(seq) + "}", kNow));
  }
  Runner runner = Open(Config());
  sender_->fail = {"a/2"};
  auto result = runner.RunOnce(base::Context::Background(), kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "deliver stream a sequence 2: boom");
  // One pass only: the first failed, so there is no second.
  EXPECT_EQ(sender_->sent, (std::vector<std::string>{"a/1", "a/2", "b/1", "b/2"}));
  auto left = Spool().List();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].sequence, 2u);
  EXPECT_EQ((*left)[1].sequence, 3u);
}

TEST_F(RunnerTest, TransitionsHoldOrReleaseTheBatch) {
  SaveState({});
  ASSERT_TRUE(Spool().PutWithCheckpoint(Batch("app", 1), "{\"sequence\":1}", kNow));
  config::Agent c = Config();
  c.alert_rules = {RuleOn("first", "app"), RuleOn("second", "app")};
  Runner runner = Open(c);
  std::vector<std::string> notices;
  runner.SetNoticeSink([&](const std::string& n) { notices.push_back(n); });

  sender_->transition_mode["second"] = "epoch";
  auto result = runner.RunOnce(base::Context::Background(), kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "deliver alert rule second for stream app sequence 1: acknowledgement does not match exact transition");
  EXPECT_EQ(Pending(), 1u);
  EXPECT_EQ(sender_->transitions.size(), 2u);

  // Refused as invalid: dropped with a notice, the batch is released.
  sender_->transition_mode["second"] = "refuse";
  ASSERT_TRUE(runner.RunOnce(base::Context::Background(), kNow));
  EXPECT_EQ(Pending(), 0u);
  ASSERT_EQ(sender_->transitions.size(), 4u);
  EXPECT_EQ(sender_->transitions[0], sender_->transitions[2]);  // resent identically
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "drop alert rule second for stream app sequence 1: source alert transition returned HTTP 422");
}

TEST_F(RunnerTest, HostMetricsAreCutIntoConsecutiveBatches) {
  config::Agent c = Config();
  c.batch_records = 3;
  c.sources = {config::AgentSource{
      .kind = "linux_metrics",
      .stream_id = "host",
      .linux_metrics = hostmetrics::Config{.proc_root = "/proc", .cgroup_root = "/sys/fs/cgroup"}}};
  Runner runner = Open(c);
  (void)runner.RunOnce(base::Context::Background(), kNow);  // parts this host lacks may fail
  ASSERT_GT(sender_->batches.size(), 1u);
  size_t total = 0;
  for (size_t i = 0; i < sender_->batches.size(); ++i) {
    const model::Batch& b = sender_->batches[i];
    EXPECT_EQ(b.sequence, i + 1);
    EXPECT_EQ(b.signal, "metrics");
    EXPECT_LE(b.records.size(), 3u);
    if (i + 1 < sender_->batches.size()) { EXPECT_EQ(b.records.size(), 3u); }
    total += b.records.size();
  }
  EXPECT_GT(total, 3u);
  EXPECT_EQ(runner.state().streams.at("host"),
            (agentstate::Cursor{.sequence = sender_->batches.size()}));
}

// Sets a file's modification time.
void Touch(const std::string& path, base::Time t) {
  struct timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> Ids(const std::vector<model::Batch>& batches) {
  std::vector<std::string> ids;
  for (const model::Batch& b : batches) {
    for (const model::Observation& o : b.records) ids.push_back(o.correlation_id);
  }
  return ids;
}

TEST_F(RunnerTest, AfterAKillANewFileUnderTheOldInodeIsReadFromItsStart) {
  config::Agent c = Config();
  c.sources = {TailSource("app")};
  Append("app", 2);
  ASSERT_TRUE(Open(c).RunOnce(base::Context::Background(), kNow));
  // The agent was killed. Its file got one more line and was deleted; a new
  // file took the freed inode number (as ext4 does at once; where the file
  // system did not, the state names the new file's identity as if it had).
  Append("app", 1, 2);
  ASSERT_EQ(unlink(Path("app.log").c_str()), 0);
  Append("app", 4, 10);
  struct stat st {};
  ASSERT_EQ(stat(Path("app.log").c_str(), &st), 0);
  auto saved = agentstate::Open(Path("spool/state.json"));
  ASSERT_TRUE(saved);
  agentstate::Cursor& cursor = saved->state.streams.at("app");
  EXPECT_GT(cursor.fingerprint_bytes, 0);
  cursor.device = st.st_dev;
  cursor.inode = st.st_ino;
  ASSERT_TRUE(saved->store.Save(saved->state));

  Runner restarted = Open(c);
  ASSERT_TRUE(restarted.RunOnce(base::Context::Background(), kNow));
  EXPECT_EQ(Ids(sender_->batches), (std::vector<std::string>{"r10", "r11", "r12", "r13"}));
  EXPECT_EQ(restarted.state().streams.at("app").discontinuities, 1u);
}

TEST_F(RunnerTest, AfterAKillRotatedFilesNewerThanTheCursorsAreReadFirst) {
  config::Agent c = Config();
  c.sources = {TailSource("app")};
  Append("app", 2);
  Touch(Path("app.log"), kNow.Add(-100 * base::kSecond));
  ASSERT_TRUE(Open(c).RunOnce(base::Context::Background(), kNow));
  // Killed; meanwhile the file got one more line and rotated twice: the
  // first file was compressed and deleted, the second is still there.
  Append("app", 1, 2);
  ASSERT_EQ(rename(Path("app.log").c_str(), Path("app.log.1").c_str()), 0);
  std::ofstream(Path("app.log.1.gz")) << "compressed";
  ASSERT_EQ(unlink(Path("app.log.1").c_str()), 0);
  Append("app", 3, 10);
  Touch(Path("app.log"), kNow.Add(-50 * base::kSecond));
  ASSERT_EQ(rename(Path("app.log.1.gz").c_str(), Path("app.log.2.gz").c_str()), 0);
  ASSERT_EQ(rename(Path("app.log").c_str(), Path("app.log.1").c_str()), 0);
  Append("app", 2, 20);

  Runner restarted = Open(c);
  ASSERT_TRUE(restarted.RunOnce(base::Context::Background(), kNow));
  EXPECT_EQ(Ids(sender_->batches), (std::vector<std::string>{"r10", "r11", "r12", "r20", "r21"}));
  EXPECT_EQ(restarted.state().streams.at("app").discontinuities, 1u);
}

TEST_F(RunnerTest, ARenamedFileIsReadUntilQuietForTwoFlushIntervals) {
  config::Agent c = Config();
  c.flush_every = 2 * base::kSecond;
  c.sources = {TailSource("app")};
  Runner runner = Open(c);
  auto ctx = base::Context::Background();
  Append("app", 1);
  ASSERT_TRUE(runner.RunOnce(ctx, kNow));
  // Renamed with a new file beside it; the application writes to the
  // renamed file until it reopens its log.
  ASSERT_EQ(rename(Path("app.log").c_str(), Path("app.log.1").c_str()), 0);
  Append("app", 1, 10);
  std::ofstream(Path("app.log.1"), std::ios::app) << "{\"request_id\":\"r1\"}\n";
  Touch(Path("app.log.1"), kNow);
  ASSERT_TRUE(runner.RunOnce(ctx, kNow.Add(3 * base::kSecond)));
  std::ofstream(Path("app.log.1"), std::ios::app) << "{\"request_id\":\"r2\"}\n";
  Touch(Path("app.log.1"), kNow.Add(3 * base::kSecond));
  ASSERT_TRUE(runner.RunOnce(ctx, kNow.Add(6 * base::kSecond)));
  EXPECT_EQ(Ids(sender_->batches), (std::vector<std::string>{"r0", "r1", "r2"}));
  ASSERT_TRUE(runner.RunOnce(ctx, kNow.Add(7 * base::kSecond)));
  EXPECT_EQ(Ids(sender_->batches), (std::vector<std::string>{"r0", "r1", "r2", "r10"}));
  EXPECT_EQ(runner.state().streams.at("app").discontinuities, 0u);
}

TEST(RunnerFormsTest, CredentialsEpochsAndCheckpoints) {
  EXPECT_EQ(*SourceIdFromCredential("skl1.a.b.c"), "a.b");
  for (const char* bad : {"skl1.x", "skl1..x", "skl1.a.", "skl2.a.b", "skl1.a b.c", "skl1.a/b.c"}) {
    auto got = SourceIdFromCredential(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "source credential is invalid");
  }
  std::string e1 = AgentEpoch(kCredential);
  EXPECT_EQ(e1, AgentEpoch(kCredential));
  EXPECT_EQ(e1.size(), 32u);
  EXPECT_EQ(e1.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string other = kCredential;
  other.back() = 'b';
  EXPECT_NE(AgentEpoch(other), e1);

  struct Case {
    std::string text;
    std::string want;  // empty: decodes
  };
  const Case cases[] = {
      {"{\"device\":1,\"inode\":2,\"offset\":3,\"sequence\":4}", ""},
      {"{\"sequence\":4} ", ""},
      {"{\"sequence\":4}{}", "cursor checkpoint has trailing data"},
      {"{\"sequence\":0}", "cursor checkpoint is invalid"},
      {"{\"sequence\":1,\"device\":1}", "cursor checkpoint is invalid"},
      {"{\"sequence\":1,\"offset\":-1}", "cursor checkpoint is invalid"},
      {"{\"sequence\":1,\"offset\":9,\"fingerprint\":7,\"fingerprint_bytes\":9,\"modified_ns\":5}",
       ""},
      {"{\"sequence\":1,\"fingerprint_bytes\":1025}", "cursor checkpoint is invalid"},
  };
  for (const Case& c : cases) {
    auto got = DecodeCheckpoint(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.want) << c.text;
    }
  }
  EXPECT_FALSE(DecodeCheckpoint("{\"sequence\":1,\"x\":1}"));
}

TEST_F(RunnerTest, AfterAKillAFollowedFileRemovedBeyondEightRotationsHoldsNoStreamBack) {
  // An application that never reopens its log keeps writing to it through
  // nine numbered rotations (nothing deleted), so the agent follows it
  // beside the newer files; then it stops and its file is removed while
  // the new log gets lines. The agent is killed right after that cycle and
  // started again: every line arrives once, under sequences never reused.
  config::Agent c = Config();
  c.sources = {TailSource("app")};  // rotated files are left after 1 s quiet
  auto ctx = base::Context::Background();
  auto at = [](int64_t second) { return kNow.Add(second * base::kSecond); };
  auto shift = [&](int generations) {
    for (int n = generations; n >= 1; --n) {
      ASSERT_EQ(rename(Path("app.log." + std::to_string(n)).c_str(),
                       Path("app.log." + std::to_string(n + 1)).c_str()), 0);
    }
    ASSERT_EQ(rename(Path("app.log").c_str(), Path("app.log.1").c_str()), 0);
    std::ofstream(Path("app.log")).flush();
  };
  std::vector<std::string> want = {"r0"};
  Append("app", 1);
  std::optional<Runner> runner = Open(c);
  EXPECT_TRUE(runner->RunOnce(ctx, at(0)));
  base::UniqueFd stuck(open(Path("app.log").c_str(), O_WRONLY | O_APPEND));
  ASSERT_TRUE(stuck.valid());
  shift(0);
  int rotations = 1;
  for (int64_t second = 1; second <= 32; ++second) {
    if (second <= 30) {
      const std::string id = "s" + std::to_string(second);
      const std::string line = "{\"request_id\":\"" + id + "\"}\n";
      ASSERT_EQ(write(stuck.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      Touch(Path("app.log." + std::to_string(rotations)), at(second));
      want.push_back(id);
    }
    if (second >= 14 && second <= 28 && second % 2 == 0) {
      Append("app", 1, static_cast<int>(second));
      want.push_back("r" + std::to_string(second));
      Touch(Path("app.log"), at(second - 1));
      shift(rotations++);
    }
    auto run = runner->RunOnce(ctx, at(second));
    EXPECT_TRUE(run) << "second " << second << ": " << run.error().message();
  }
  ASSERT_EQ(rotations, 9);
  ASSERT_EQ(unlink(Path("app.log.9").c_str()), 0);
  Append("app", 10, 100);
  for (int i = 100; i < 110; ++i) want.push_back("r" + std::to_string(i));
  Touch(Path("app.log"), at(32));
  auto run = runner->RunOnce(ctx, at(33));
  EXPECT_TRUE(run) << run.error().message();
  std::vector<std::string> got = Ids(sender_->batches);
  std::vector<std::string> sent = sender_->sent;
  runner.reset();  // killed
  runner.emplace(Open(c));
  for (int64_t second = 34; second <= 36; ++second) {
    auto again = runner->RunOnce(ctx, at(second));
    EXPECT_TRUE(again) << "second " << second << ": " << again.error().message();
  }
  for (const std::string& id : Ids(sender_->batches)) got.push_back(id);
  sent.insert(sent.end(), sender_->sent.begin(), sender_->sent.end());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  std::sort(sent.begin(), sent.end());
  auto twice = std::adjacent_find(sent.begin(), sent.end());
  EXPECT_TRUE(twice == sent.end()) << "sent twice: " << *twice;
  EXPECT_EQ(runner->state().streams.at("app").discontinuities, 0u);
}

}  // namespace
}  // namespace skelmir::agent
