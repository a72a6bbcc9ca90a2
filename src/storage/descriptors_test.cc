/*
 * Checks type inference and merging with plain tables of cases, and the recording of evidence by
 * running batches through ProjectionFixture. Those tests ingest a batch, call ProjectAll, and then
 * look at the result through the Store readers or with direct SQL on the control database. The
 * refusals are tested by calling RecordDescriptorProposalsTx on an empty in-memory database, which
 * works because they come before any SQL.
 */
#include "storage/descriptors.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "storage/projection_testutil.h"
#include "storage/storage_testutil.h"

namespace skelmir::storage {
namespace {

using testing::AttributeBatch;
using testing::ProjectionFixture;
using testing::QueryControl;

TEST(DescriptorEvidenceTest, InferType) {
  // Many cases sit at an edge between types. "9223372036854775808" is one above the int64 maximum
  // and becomes float, "1e-400" underflows to zero yet stays float, and "1e400" overflows and
  // becomes string. Only the exact lowercase words count as boolean.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12", "integer"},
      {"-7", "integer"},
      {"+007", "integer"},
      {"3.5", "float"},
      {".5", "float"},
      {"1e3", "float"},
      {"9223372036854775808", "float"},
      {"0x1p-2", "float"},
      {"1e-400", "float"},
      {"1e400", "string"},
      {"NaN", "string"},
      {"inf", "string"},
      {"-Infinity", "string"},
      {"+Inf", "string"},
      {"nan", "string"},
      {"1.5.5", "string"},
      {"-", "string"},
      {"0x1P+3", "float"},
      {"true", "boolean"},
      {"True", "string"},
      {"T", "string"},
      {"2026-01-02T03:04:05Z", "time"},
      {"2026-01-02T03:04:05.5+02:00", "time"},
      {"2026-01-02 03:04:05Z", "string"},
      {"", "string"},
      {"gold", "string"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(InferType(value), want) << value;
}

TEST(DescriptorEvidenceTest, TypesMergeOrderFree) {
  // Integer with float appears in both orders because it is the one mixed pair that does not end
  // as string.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"integer", "integer", "integer"}, {"integer", "float", "float"},
      {"float", "integer", "float"},     {"float", "boolean", "string"},
      {"boolean", "time", "string"},     {"time", "time", "time"},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(MergeTypes(a, b), want) << a << "+" << b;
}

TEST(DescriptorEvidenceTest, ProjectedSegmentBecomesOnePendingProposal) {
  ProjectionFixture f;
  f.Ingest(AttributeBatch("web-01", "s", 1, {{{"customer.tier", "gold"}}}));
  f.ProjectAll();
  auto proposals = f.store().DescriptorProposals(base::Context(), "org-1");
  ASSERT_TRUE(proposals.has_value()) << proposals.error().message();
  ASSERT_EQ(proposals->size(), 1u);
  const StoredProposal& p = proposals->front();
  EXPECT_EQ(p.status, "pending");
  EXPECT_EQ(p.proposal.observed_values, 1);
  // Four bytes for "gold" and thirteen for "customer.tier".
  EXPECT_EQ(p.proposal.estimated_bytes, 4 + 13);
  EXPECT_EQ(p.proposal.descriptor.field, "customer.tier");
  EXPECT_EQ(p.proposal.descriptor.type, "string");
  EXPECT_EQ(p.proposal.descriptor.sensitivity, "sensitive");
  EXPECT_EQ(p.proposal.example_queries,
            std::vector<std::string>{"logs | where customer.tier == \"value\" | limit 50"});
  EXPECT_TRUE(p.first_seen_at.Equal(testing::TestNow()));
  // Comparing the whole text pins the order of the members as well as their values. The quotes
  // around the example's "value" must come out escaped, since the query is itself a JSON string.
  EXPECT_EQ(p.ToJSON(),
            "{\"proposal\":{\"descriptor\":{\"version\":1,\"signal\":\"logs\",\"field\":"
            "\"customer.tier\",\"type\":\"string\",\"meaning\":\"Observed unreviewed field "
            "awaiting administrator classification.\",\"sensitivity\":\"sensitive\","
            "\"cardinality\":\"high\",\"index\":\"none\",\"retention\":\"raw\","
            "\"projection_version\":1},\"observed_values\":1,\"estimated_bytes\":17,"
            "\"example_queries\":[\"logs | where customer.tier == \\\"value\\\" | limit "
            "50\"]},\"status\":\"pending\",\"first_seen_at\":\"2026-03-04T05:06:07Z\","
            "\"last_seen_at\":\"2026-03-04T05:06:07Z\"}");

  auto one = f.store().DescriptorProposal(base::Context(), "org-1", "logs", "customer.tier");
  ASSERT_TRUE(one.has_value());
  // Both readers must build the same proposal from the same row; the defaulted comparison covers
  // every member, times included.
  EXPECT_EQ(*one, p);
  // An unknown field is reported as an error, not as an empty proposal.
  auto missing = f.store().DescriptorProposal(base::Context(), "org-1", "logs", "other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "descriptor proposal not found");
}

TEST(DescriptorEvidenceTest, EvidenceSkipsKnownAndInvalidFieldsAndMergesTypes) {
  ProjectionFixture f;
  // The first five keys of the first record must leave no proposal. The remaining ones are spread
  // over four records so that types and totals have to be merged across records.
  f.Ingest(AttributeBatch("web-01", "s", 1,
                          {{{"route", "/a"},
                            {"http.status_code", "200"},
                            {"status", "200"},
                            {"1bad", "x"},
                            {"has-hyphen", "x"},
                            {"n", "12"},
                            {"t", "2026-01-02T03:04:05Z"},
                            {"m", "12"}},
                           {{"n", "3.5"}, {"m", "true"}},
                           {{"n", "-7"}, {"k", "ab"}},
                           {{"k", "abc"}}}));
  f.ProjectAll();
  // The bytes include the one-letter name each time. For `n` that is (2+1) + (3+1) + (2+1) = 10,
  // and its type stays float although an integer follows "3.5". `m` mixes an integer with a
  // boolean and becomes string, with (2+1) + (4+1) = 8.
  EXPECT_EQ(QueryControl(f.root(), "SELECT field,json_extract(descriptor_json,'$.type'),"
                                   "observed_values,estimated_bytes FROM descriptor_proposals "
                                   "ORDER BY field"),
            (std::vector<std::string>{"k|string|2|7", "m|string|2|8", "n|float|3|10",
                                      "t|time|1|21"}));
}

TEST(DescriptorEvidenceTest, SegmentCountsOnceAndFinalProposalsStay) {
  ProjectionFixture f;
  f.Ingest(AttributeBatch("web-01", "s", 1, {{{"a.x", "1"}, {"b.x", "1"}}}));
  f.ProjectAll();
  // Sets the status directly, so that the later steps meet one pending and one rejected proposal.
  QueryControl(f.root(), "UPDATE descriptor_proposals SET status='rejected' WHERE field='b.x'");
  const std::string totals =
      "SELECT field,observed_values,estimated_bytes,last_seen_at,status FROM descriptor_proposals "
      "ORDER BY field";
  // The snapshot includes last_seen_at, so even a repeat that only moved the time would show up as
  // a difference.
  const auto before = QueryControl(f.root(), totals);

  // Acknowledging the same segment again adds nothing.
  QueryControl(f.root(), "UPDATE segments SET projected_at=NULL");
  // With projected_at cleared the segment goes through recording again, but its ledger rows exist
  // and both fields are skipped.
  f.ProjectAll();
  EXPECT_EQ(QueryControl(f.root(), totals), before);

  // A new segment adds to the pending proposal only; both get ledger rows.
  f.Ingest(AttributeBatch("web-01", "s", 2, {{{"a.x", "2.5"}, {"b.x", "2"}}}));
  f.ProjectAll();
  const auto after = QueryControl(f.root(), totals);
  ASSERT_EQ(after.size(), 2u);
  // The first segment gave `a.x` one value of 1 + 3 = 4 bytes and the second adds 3 + 3 = 6, hence
  // 2 and 10. The nine characters compared end before last_seen_at.
  EXPECT_EQ(after[0].substr(0, 9), "a.x|2|10|");
  EXPECT_EQ(after[1], before[1]);
  // Two segments with two fields each. The rejected field gets its ledger row too, because that
  // row is written before the proposal's status is looked at.
  EXPECT_EQ(QueryControl(f.root(), "SELECT COUNT(*) FROM descriptor_proposal_segments"),
            std::vector<std::string>{"4"});
  // The stored integer from "1" is merged with the float from "2.5" in the second segment.
  EXPECT_EQ(QueryControl(f.root(), "SELECT json_extract(descriptor_json,'$.type') FROM "
                                   "descriptor_proposals WHERE field='a.x'"),
            std::vector<std::string>{"float"});
}

TEST(DescriptorEvidenceTest, RecordingRefusesBadIdentityAndTooManyFields) {
  // No tables are created here, so any attempt to write would fail with a different message from
  // the ones expected below.
  auto db = base::SqliteDb::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  const std::string digest(64, 'a');
  model::Batch batch = testing::LogBatch("web-01", "s", 1);
  struct Case {
    std::string organization;
    std::string digest;
    base::Time seen;
  };
  // Each case spoils one part and keeps the other two valid: a slash in the organization,
  // uppercase digits in the digest, and a zero time.
  for (const Case& c : {Case{"org/1", digest, testing::TestNow()},
                        Case{"org-1", std::string(64, 'A'), testing::TestNow()},
                        Case{"org-1", digest, base::Time()}}) {
    auto s = RecordDescriptorProposalsTx(base::Context(), *db, c.organization, c.digest, batch,
                                         c.seen);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "descriptor proposal identity is invalid");
  }
  // At 64 attributes per record, the last index 1024 falls in record 1024 / 64 = 16, so seventeen
  // records are needed.
  batch.records.resize(17);
  // One distinct field more than kMaxProposalFieldsPerSegment allows. The limit holds for the
  // batch as a whole, not for a single record.
  for (int i = 0; i < 1025; ++i) {
    batch.records[i / 64].attributes["f" + std::to_string(i)] = "v";
  }
  auto s = RecordDescriptorProposalsTx(base::Context(), *db, "org-1", digest, batch,
                                       testing::TestNow());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "descriptor proposal field limit exceeded");
}

}  // namespace
}  // namespace skelmir::storage
