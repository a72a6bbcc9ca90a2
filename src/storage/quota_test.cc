/*
 * These tests drive Store::Ingest against a per-organization byte quota written straight into the
 * control database. Each expected limit is computed from real segment sizes: a batch is first
 * committed to a throwaway segment store, and its compressed and uncompressed sizes then set the
 * quota to the byte. The first test walks one source across the limit in sequence. The second
 * releases pairs of sources together and checks that one of each pair is refused. Both also look
 * at the segments table and the raw files, so that a refusal is seen to leave nothing behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <barrier>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "segment/store.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using testing::LogBatch;
using testing::OpenStore;
using testing::QueryControl;
using testing::RawFiles;
using testing::TestNow;
using testing::TestScope;
using testutil::ScopedTempDir;

// The sizes a batch's raw segment will have, measured in a scratch store.
segment::Committed SizesOf(const model::Scope& scope, const model::Batch& batch) {
  // The scratch directory is separate from the store under test, so measuring a batch adds neither
  // files nor usage to it. On a failed commit the zero-valued sizes are returned and the
  // expectation above has already marked the test as failed.
  ScopedTempDir scratch;
  auto store = segment::Store::New(scratch.path());
  EXPECT_TRUE(store.has_value());
  auto committed = store->Commit(scope, batch);
  EXPECT_TRUE(committed.has_value());
  return committed.value_or(segment::Committed{});
}

// Gives the organization a quota directly in its policy row.
void SetQuota(const std::string& root, const std::string& organization, int64_t quota) {
  // The upsert lets a test call this repeatedly for one organization: the first call inserts the
  // row, later ones change quota_bytes alone.
  QueryControl(
      root,
      base::Sprintf("INSERT INTO organization_retention_policies(organization_id,"
                    "raw_logs_days,raw_traces_days,raw_metrics_days,cold_raw_days,"
                    "metric_rollups_days,evidence_days,quota_bytes,updated_by,updated_at) "
                    "VALUES('%s',30,30,30,30,30,30,%lld,'user-1','x') "
                    "ON CONFLICT(organization_id) DO UPDATE SET quota_bytes=excluded.quota_bytes",
                    organization.c_str(), static_cast<long long>(quota)));
}

TEST(QuotaTest, SegmentFillingTheQuotaExactlyIsAdmittedOneByteMoreIsNot) {
  ScopedTempDir dir;
  auto store = OpenStore(dir.path());
  ASSERT_NE(store, nullptr);
  const std::string credential = testing::AddSource(*store, "web-01");
  ASSERT_TRUE(store->Ingest(Context(), credential, LogBatch("web-01", "s", 1), TestNow()));
  // One segment is committed at this point, so the sum is that segment's compressed size.
  const int64_t usage =
      std::stoll(QueryControl(dir.path(), "SELECT SUM(compressed_bytes) FROM segments")[0]);

  const model::Batch second = LogBatch("web-01", "s", 2, 20);
  const segment::Committed sizes = SizesOf(TestScope(), second);
  // A new batch is charged its compressed plus its uncompressed size on top of the usage. With a
  // usage of 400 and sizes of 300 and 1000, the need is 1700 and this quota is 1699, one byte
  // short.
  SetQuota(dir.path(), "org-1", usage + sizes.compressed + sizes.uncompressed - 1);
  auto rejected = store->Ingest(Context(), credential, second, TestNow());
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(), "organization storage quota exceeded");
  // The error must still be recognized after a caller has wrapped it with its own prefix.
  EXPECT_TRUE(base::Wrap("ingest", rejected.error()).Is(ErrOrganizationStorageQuotaExceeded));
  EXPECT_EQ(RawFiles(dir.path()).size(), 1u);  // the rejected file was removed
  EXPECT_EQ(QueryControl(dir.path(), "SELECT COUNT(*) FROM segments")[0], "1");
  // The stream still stands at sequence 1, which is why the same batch with sequence 2 can be sent
  // again below.
  EXPECT_EQ(QueryControl(dir.path(), "SELECT last_sequence FROM streams")[0], "1");

  SetQuota(dir.path(), "org-1", usage + sizes.compressed + sizes.uncompressed);
  auto admitted = store->Ingest(Context(), credential, second, TestNow());
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  // Equal digests confirm that the scratch store measured the very segment that was admitted, so
  // the sizes used for the quota were the right ones.
  EXPECT_EQ(admitted->digest, sizes.digest);
  EXPECT_EQ(RawFiles(dir.path()).size(), 2u);

  // The projection's files count too (its shared-memory file does not).
  ASSERT_EQ(::mkdir(dir.Path("organizations").c_str(), 0700), 0);
  // Both mkdir calls must succeed, so the ingests above have not created the organization's
  // projection directory.
  ASSERT_EQ(::mkdir(dir.Path("organizations/org-1").c_str(), 0700), 0);
  std::ofstream(dir.Path("organizations/org-1/projection.sqlite-wal")) << "x";
  SetQuota(dir.path(), "org-1", 1 << 30);
  ASSERT_TRUE(store->Ingest(Context(), credential, LogBatch("web-01", "s", 3), TestNow()));
}

// Two sources of one organization admitted at once never both pass against
// the same measurement.
TEST(QuotaTest, ConcurrentSourcesOfOneOrganizationAreCheckedInTurn) {
  ScopedTempDir dir;
  auto store = OpenStore(dir.path());
  ASSERT_NE(store, nullptr);
  constexpr int kOrganizations = 6;
  struct Pair {
    std::string credential[2];
    model::Batch batch[2];
  };
  // Each organization gets two sources and a quota of its own, so the six races are independent of
  // one another.
  std::vector<Pair> pairs(kOrganizations);
  for (int o = 0; o < kOrganizations; ++o) {
    const std::string organization = "org-" + std::to_string(o);
    int64_t charge[2], compressed[2];
    for (int s = 0; s < 2; ++s) {
      const std::string source = base::Sprintf("src-%d-%d", o, s);
      pairs[o].credential[s] = testing::AddSource(*store, source, TestScope(organization));
      pairs[o].batch[s] = LogBatch(source, "s", 1, 10);
      const auto sizes = SizesOf(TestScope(organization), pairs[o].batch[s]);
      charge[s] = sizes.compressed + sizes.uncompressed;
      compressed[s] = sizes.compressed;
    }
    // Whichever comes first fits; the second does not fit beside it.
    const int64_t quota = std::min(compressed[0] + charge[1], compressed[1] + charge[0]) - 1;
    // Without this, a batch could be refused even when it came first, and the counts below would
    // say nothing about the race.
    ASSERT_GE(quota, std::max(charge[0], charge[1]));
    SetQuota(dir.path(), organization, quota);
  }
  std::atomic<int> admitted = 0, refused = 0;
  // The barrier holds each thread until all twelve have arrived, so the two ingests of a pair
  // overlap as far as possible.
  std::barrier start(2 * kOrganizations);
  std::vector<std::thread> threads;
  for (int o = 0; o < kOrganizations; ++o) {
    for (int s = 0; s < 2; ++s) {
      // The loop counters are copied because they change while the threads run; the rest is
      // captured by reference and outlives the joins.
      threads.emplace_back([&, o, s] {
        start.arrive_and_wait();
        auto ack = store->Ingest(Context(), pairs[o].credential[s], pairs[o].batch[s], TestNow());
        if (ack) {
          ++admitted;
        } else if (ack.error().Is(ErrOrganizationStorageQuotaExceeded)) {
          // A failure of another kind is counted nowhere, so it shows up as a total that is too
          // low.
          ++refused;
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kOrganizations);
  EXPECT_EQ(refused.load(), kOrganizations);
  // Six organizations and six rows together mean exactly one segment for each organization.
  EXPECT_EQ(QueryControl(dir.path(),
                         "SELECT COUNT(DISTINCT organization_id), COUNT(*) FROM "
                         "segments"),
            std::vector<std::string>{base::Sprintf("%d|%d", kOrganizations, kOrganizations)});
  EXPECT_EQ(RawFiles(dir.path()).size(), static_cast<size_t>(kOrganizations));
}

}  // namespace
}  // namespace skelmir::storage
