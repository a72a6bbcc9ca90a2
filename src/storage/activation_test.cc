// Descriptor activation and rejection.
#include "storage/activation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/sqlite.h"
#include "storage/activation_testutil.h"
#include "storage/projection_testutil.h"
#include "storage/query_testutil.h"
#include "storage/retention_policy.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

using testing::AttributeBatch;
using testing::ProjectionFixture;
using testing::QueryControl;
using testing::ReviewedDescriptor;
using testing::TestNow;

// A fixture whose projection holds proposals for customer.tier (three
// values) and region (one value).
class ActivationTest : public ::testing::Test {
 protected:
  // One batch of three records gives three customer.tier values and one region value. The row
  // counts asserted below depend on this: 3 index rows with customer.tier alone, 4 once region
  // joins it.
  void SetUp() override {
    f_.Ingest(AttributeBatch("web-01", "s", 1,
                             {{{"customer.tier", "gold"}, {"region", "eu"}},
                              {{"customer.tier", "silver"}},
                              {{"customer.tier", "gold"}}}));
    f_.ProjectAll();
  }

  // Fixes the organization and the clock, so the descriptor is the one input that varies. Tests of
  // a bad organization or a zero time call the store directly instead.
  base::Result<DescriptorActivation> Activate(const schema::Descriptor& d) {
    return f_.store().ActivateDescriptor(base::Context(), "org-1", d, TestNow());
  }

  // Turns an unexpected success into "ok", so a comparison with the wanted message fails readably
  // instead of reading an error that is not there.
  std::string Failure(const schema::Descriptor& d) {
    auto a = Activate(d);
    return a ? "ok" : a.error().message();
  }

  ProjectionFixture f_;
};

// Runs three activations in a row, because each step depends on the version left by the one
// before: 1 to 2 for customer.tier, 2 to 2 for the repeat, then 2 to 3 for region.
TEST_F(ActivationTest, CreatesTheNextVersionWithItsIndexAndRepeatsAsNoOp) {
  auto first = Activate(ReviewedDescriptor("customer.tier"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->previous_version, 1);
  EXPECT_EQ(first->active_version, 2);
  // One row for each observed value: gold, silver and gold make 3, although only two values are
  // distinct.
  EXPECT_EQ(first->indexed_rows, 3);
  // The reviewed descriptor goes in with projection version 1; the activation answers with a copy
  // that carries the new version.
  EXPECT_EQ(first->descriptor.projection_version, 2);
  // Compares the whole text, so a change in member order fails here as well as a change in a
  // value.
  EXPECT_EQ(first->ToJSON(),
            "{\"organization_id\":\"org-1\",\"signal\":\"logs\",\"field\":\"customer.tier\","
            "\"previous_version\":1,\"active_version\":2,\"indexed_rows\":3,\"descriptor\":{"
            "\"version\":1,\"signal\":\"logs\",\"field\":\"customer.tier\",\"type\":\"string\","
            "\"meaning\":\"Reviewed field.\",\"sensitivity\":\"public\",\"cardinality\":\"low\","
            "\"index\":\"exact\",\"retention\":\"raw\",\"projection_version\":2}}");
  EXPECT_EQ(f_.Projection("SELECT value_text,COUNT(*) FROM indexed_fields_v000002 GROUP BY "
                          "value_text ORDER BY value_text"),
            (std::vector<std::string>{"gold|2", "silver|1"}));
  // The filter on sql leaves out the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE
  // constraints, whose sql column is NULL. What remains are the indexes created by a statement.
  EXPECT_EQ(
      f_.Projection("SELECT name FROM sqlite_master WHERE type='index' AND "
                    "tbl_name='indexed_fields_v000002' AND sql IS NOT NULL ORDER BY name"),
      (std::vector<std::string>{"indexed_fields_v000002_exact", "indexed_fields_v000002_number",
                                "indexed_fields_v000002_record"}));
  // The proposal lives in the control database, apart from the projection. Its descriptor_json
  // must have been rewritten with the activated form, hence version 2 and not the reviewed 1.
  EXPECT_EQ(QueryControl(f_.root(),
                         "SELECT status,json_extract(descriptor_json,"
                         "'$.projection_version') FROM descriptor_proposals WHERE "
                         "field='customer.tier'"),
            std::vector<std::string>{"activated|2"});

  // Repeating an activation writes nothing and answers the active version.
  const auto versions = f_.Projection("SELECT * FROM projection_versions");
  // The request still says projection version 1 while the active descriptor says 2. It counts as a
  // repeat because the two are compared without their projection versions.
  auto again = Activate(ReviewedDescriptor("customer.tier"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Both versions are 2 because nothing was switched, and indexed_rows is 0 because no index was
  // built.
  EXPECT_EQ(again->previous_version, 2);
  EXPECT_EQ(again->active_version, 2);
  EXPECT_EQ(again->indexed_rows, 0);
  EXPECT_EQ(again->descriptor.projection_version, 2);
  EXPECT_EQ(f_.Projection("SELECT * FROM projection_versions"), versions);

  // The next activation carries the first descriptor into version 3.
  auto second = Activate(ReviewedDescriptor("region"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->previous_version, 2);
  EXPECT_EQ(second->active_version, 3);
  // The new version gets an index of its own over its full descriptor set, not just the added
  // field: 3 customer.tier rows and 1 region row.
  EXPECT_EQ(second->indexed_rows, 4);
  // Every descriptor of a set carries the version of that set, so customer.tier must have been
  // restamped from 2 to 3.
  EXPECT_EQ(f_.Projection("SELECT field,json_extract(descriptor_json,'$.projection_version') "
                          "FROM projection_descriptors WHERE version=3 ORDER BY field"),
            (std::vector<std::string>{"customer.tier|3", "region|3"}));
}

// The projection commits before the control database does, so a stop between the two commits
// leaves an active version beside a pending proposal. Repeating the call has to repair that state.
TEST_F(ActivationTest, RepeatFinishesAProposalWhoseAcknowledgementWasLost) {
  ASSERT_TRUE(Activate(ReviewedDescriptor("customer.tier")).has_value());
  // The projection committed, the proposal's acknowledgement did not.
  auto db = base::SqliteDb::Open(f_.root() + "/control.sqlite");
  ASSERT_TRUE(db.has_value());
  // Only the status goes back to pending. The projection keeps version 2 with customer.tier
  // active, which is what sends the next call down the repeat path.
  ASSERT_TRUE(db->Exec("UPDATE descriptor_proposals SET status='pending' WHERE "
                       "field='customer.tier'")
                  .has_value());
  auto again = Activate(ReviewedDescriptor("customer.tier"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Still 2: the repeat acknowledges the version already in place and does not create a third.
  EXPECT_EQ(again->active_version, 2);
  EXPECT_EQ(QueryControl(f_.root(),
                         "SELECT status,json_extract(descriptor_json,"
                         "'$.projection_version') FROM descriptor_proposals WHERE "
                         "field='customer.tier'"),
            std::vector<std::string>{"activated|2"});
}

// The cases follow the order of the checks in ActivateDescriptor: input first, then the proposal
// lookup, then the proposal's status.
TEST_F(ActivationTest, RefusesWithItsMessages) {
  schema::Descriptor versioned = ReviewedDescriptor("customer.tier");
  // A reviewed descriptor must carry projection version 1; the activation itself assigns the real
  // one.
  versioned.projection_version = 2;
  schema::Descriptor traces = ReviewedDescriptor("customer.tier");
  // Proposals are looked up by signal as well as field, so the logs proposal for customer.tier
  // does not answer for traces.
  traces.signal = "traces";
  EXPECT_EQ(Failure(versioned), "descriptor activation input is invalid");
  EXPECT_EQ(Failure(traces), "descriptor proposal not found");
  EXPECT_EQ(Failure(ReviewedDescriptor("customer.plan")), "descriptor proposal not found");
  auto zero = f_.store().ActivateDescriptor(base::Context(), "org-1", ReviewedDescriptor("region"),
                                            base::Time());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "descriptor activation input is invalid");
  // The identifier becomes part of a file path, so one with a slash is refused before any path is
  // built from it.
  auto bad_org = f_.store().ActivateDescriptor(base::Context(), "org/1",
                                               ReviewedDescriptor("region"), TestNow());
  ASSERT_FALSE(bad_org.has_value());
  EXPECT_EQ(bad_org.error().message(), "descriptor activation input is invalid");

  // A revision of an activated field needs a new proposal.
  ASSERT_TRUE(Activate(ReviewedDescriptor("customer.tier")).has_value());
  // The field matches the active descriptor but the cardinality differs, so this is not a repeat.
  // With the proposal already activated, nothing pending is left to approve the change.
  schema::Descriptor revised = ReviewedDescriptor("customer.tier");
  revised.cardinality = "medium";
  EXPECT_EQ(Failure(revised), "activated descriptor revision requires a new review proposal");

  // A rejected proposal stays rejected.
  ASSERT_TRUE(f_.store().RejectDescriptorProposal(base::Context(), "org-1", "logs", "region"));
  EXPECT_EQ(Failure(ReviewedDescriptor("region")),
            "rejected descriptor proposal cannot be activated");
}

TEST_F(ActivationTest, VersionSpaceAndProjectionFileLimits) {
  {
    auto db = base::SqliteDb::Open(f_.ProjectionPath());
    ASSERT_TRUE(db.has_value());
    // Moves the active version to the limit directly, as reaching it by activations would take far
    // too many. The limit test is previous >= kMaxProjectionVersion, so 999999 is refused before a
    // version 1000000 is tried.
    ASSERT_TRUE(db->Exec("INSERT INTO projection_versions VALUES(999999,'x','x');"
                         "UPDATE projection_state SET active_version=999999")
                    .has_value());
  }
  EXPECT_EQ(Failure(ReviewedDescriptor("region")), "projection version space exhausted");
  // The refusal comes before either transaction begins, so the proposal is untouched and remains
  // pending.
  EXPECT_EQ(QueryControl(f_.root(),
                         "SELECT status FROM descriptor_proposals WHERE "
                         "field='region'"),
            std::vector<std::string>{"pending"});

  // Closes the store's projection before its file is removed. The activation examines the path
  // before it opens a handle of its own, so the missing file is reported as unavailable.
  ASSERT_TRUE(f_.store().CloseProjection("org-1"));
  std::filesystem::remove(f_.ProjectionPath());
  EXPECT_EQ(Failure(ReviewedDescriptor("region")), "organization projection is unavailable");
}

TEST_F(ActivationTest, RejectionIsRepeatSafeAndSparesActiveFields) {
  Store& store = f_.store();
  const base::Context ctx;
  ASSERT_TRUE(store.RejectDescriptorProposal(ctx, "org-1", "logs", "region").has_value());
  // The second call finds no pending row to update, then reads the stored status and accepts it
  // because it is already rejected.
  ASSERT_TRUE(store.RejectDescriptorProposal(ctx, "org-1", "logs", "region").has_value());
  EXPECT_EQ(QueryControl(f_.root(),
                         "SELECT status FROM descriptor_proposals WHERE "
                         "field='region'"),
            std::vector<std::string>{"rejected"});

  ASSERT_TRUE(Activate(ReviewedDescriptor("customer.tier")).has_value());
  // Each case is organization and field, then the message. The first stops at the active set, the
  // second finds neither a pending nor a rejected proposal, and the third fails the identifier
  // check because of its space.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"org-1", "customer.tier"}, "active descriptor proposal cannot be rejected"},
      {{"org-1", "customer.plan"}, "pending descriptor proposal not found"},
      {{"org 1", "region"}, "invalid organization identifier"},
  };
  for (const auto& [input, want] : cases) {
    auto s = store.RejectDescriptorProposal(ctx, input.first, "logs", input.second);
    ASSERT_FALSE(s.has_value()) << input.second;
    EXPECT_EQ(s.error().message(), want);
  }
}

// Another process (a second Store on the same directory) activates while
// this one ingests: the activation holds the control database's write lock
// only briefly, so ingest never runs into the busy timeout.
TEST_F(ActivationTest, IngestGoesOnBesideAnActivation) {
  // Adds 15 batches of 500 records, so the index build has 7500 more customer.tier values to write
  // and lasts long enough for ingests to overlap it.
  for (uint64_t sequence = 2; sequence <= 16; ++sequence) {
    std::vector<std::map<std::string, std::string>> records(
        500, {{"customer.tier", "gold"}, {"region", "eu"}});
    f_.Ingest(AttributeBatch("web-01", "s", sequence, records));
  }
  // Repeats until a pass projects nothing, so that all batches are in the projection before the
  // activation starts.
  while (f_.ProjectAll().projected_segments > 0) {
  }
  auto other = testing::OpenStore(f_.root());
  ASSERT_NE(other, nullptr);
  // Written by the activation thread and read by the ingest loop, so it has to be atomic.
  std::atomic<bool> done{false};
  std::thread activation([&] {
    auto a = other->ActivateDescriptor(base::Context(), "org-1",
                                       ReviewedDescriptor("customer.tier"), TestNow());
    // EXPECT and not ASSERT: on a failure ASSERT would return from the lambda before done is set,
    // and the ingest loop would never end.
    EXPECT_TRUE(a.has_value()) << a.error().message();
    done = true;
  });
  // Counts from 1 because these batches go to stream "t"; stream "s" has already used 1 to 16.
  uint64_t sequence = 1;
  int ingested = 0;
  // The second condition forces at least one ingest even when the activation finishes before the
  // loop is first entered.
  while (!done || ingested == 0) {
    auto ack = f_.store().Ingest(base::Context(), f_.credential,
                                 AttributeBatch("web-01", "t", sequence++, {{{"region", "us"}}}),
                                 TestNow());
    ASSERT_TRUE(ack.has_value()) << ack.error().message();
    ++ingested;
  }
  // The thread uses the other store, so it must end before that store is closed.
  activation.join();
  ASSERT_TRUE(other->Close().has_value());
}


// A metric field activated as a rollup dimension folds the rollups again
// with it, as far as projected metrics reach; a query over older rollups,
// folded without it, does not take the rollup route on that field.
TEST(MetricDimensionActivationTest, RollupsCarryTheFieldFromTheirRefold) {
  ProjectionFixture f;
  constexpr base::Duration kDay = 24 * base::kHour;
  auto host = [](int i) { return std::map<std::string, std::string>{{"host", i ? "h2" : "h1"}}; };
  // Three values ten days old, all from host h1. They are projected now so that rollups exist
  // before the raw segment is removed.
  f.Ingest(testing::MetricBatch("web-01", 1, {1, 2, 3}, TestNow().Add(-10 * kDay), "cpu", host(0)));
  f.ProjectAll();
  RetentionPolicy policy;
  // Raw metrics leave after 7 days and cold raw after 9, so the ten-day-old segment is deleted,
  // while rollups are kept for 30 days. Old data then survives in rollups folded without host.
  policy.raw_logs_days = policy.raw_traces_days = policy.raw_metrics_days = 7;
  policy.evidence_days = 7;
  policy.cold_raw_days = 9;
  policy.delete_cold_raw = true;
  policy.metric_rollups_days = 30;
  Store::RetentionRun run = f.store().ApplyRetention(base::Context(), policy, TestNow());
  ASSERT_FALSE(run.error.has_value()) << run.error->message();
  ASSERT_EQ(run.report.raw_segments_removed, 1);
  // Three recent values, two from h1 and one from h2, which are still projected when the field is
  // activated.
  f.Ingest(
      testing::MetricBatch("web-01", 2, {4, 5}, TestNow().Add(-base::kMinute), "cpu", host(0)));
  f.Ingest(testing::MetricBatch("web-01", 3, {6}, TestNow().Add(-base::kMinute), "cpu", host(1)));
  f.ProjectAll();

  schema::Descriptor d = ReviewedDescriptor("host");
  d.signal = "metrics";
  d.index = "none";
  // Metric retention on a metrics field is what makes ActivateDescriptor fold the rollups again.
  d.retention = "metric";
  auto a = f.store().ActivateDescriptor(base::Context(), "org-1", d, TestNow());
  ASSERT_TRUE(a.has_value()) << a.error().message();

  // The rollups member says whether the query should read a rollup source. The 720h window reaches
  // the old values: grouped by host it counts only the 3 recent ones, while the plain count gives
  // 3 old plus 3 recent, 6.
  struct Case {
    const char* query;
    bool rollups;
    std::vector<std::string> rows;
  } cases[] = {
      {"metrics | window 1h | summarize count() by host", true, {"h1|2", "h2|1"}},
      {"metrics | window 1h | where host == h2 | summarize count()", true, {"1"}},
      // Only the projection holds the field for the old buckets: it
      // answers from the projected (recent) metrics.
      {"metrics | window 720h | summarize count() by host", false, {"h1|2", "h2|1"}},
      // A query not naming the field still reads every rollup.
      {"metrics | window 720h | summarize count()", true, {"6"}},
  };
  for (const Case& c : cases) {
    auto result = f.store().Query(base::Context(), testing::MustParse(c.query), testing::OrgScope(),
                                  testing::QueryBudget(), TestNow());
    ASSERT_TRUE(result.has_value()) << c.query << ": " << result.error().message();
    bool rollups = false;
    for (const std::string& source : result->explain.projected_sources) {
      // One rollup source among those listed is enough.
      rollups |= source.find("/rollup:5m") != std::string::npos;
    }
    EXPECT_EQ(rollups, c.rollups) << c.query;
    std::vector<std::string> rows;
    for (const query::Row& row : result->rows) {
      std::string text;
      // Joins the columns with a bar and writes a null as NULL, giving the form of the expected
      // rows, such as h1|2.
      for (const auto& v : row.values) text += (text.empty() ? "" : "|") + v.value_or("NULL");
      rows.push_back(text);
    }
    EXPECT_EQ(rows, c.rows) << c.query;
  }
}

}  // namespace
}  // namespace skelmir::storage
