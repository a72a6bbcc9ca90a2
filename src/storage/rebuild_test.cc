// Projection rebuild from raw segments.
#include "storage/rebuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/sqlite.h"
#include "storage/activation_testutil.h"
#include "storage/projection_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

using testing::AttributeBatch;
using testing::LogBatch;
using testing::ProjectionFixture;
using testing::QueryControl;
using testing::ReviewedDescriptor;
using testing::TestNow;

// Directory iteration has no defined order, so the names are sorted to make listings comparable.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads in binary mode so that two results compare byte for byte. A file that cannot be opened
// gives an empty string.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Rebuilds the fixture's organization "org-1" at the fixed test time. Tests pass a context only
// when they want it cancelled.
class RebuildTest : public ::testing::Test {
 protected:
  base::Result<RebuildReport> Rebuild(const base::Context& ctx = base::Context()) {
    return f_.store().RebuildOrganization(ctx, "org-1", TestNow());
  }
  std::string OrganizationDir() const { return f_.root() + "/organizations/org-1"; }
  ProjectionFixture f_;
};

// Puts the live projection out of step with the raw segments in two ways, one segment missing and
// altered rows, then checks that the rebuilt file follows the segments.
TEST_F(RebuildTest, BuildsFromEveryHotSegmentWithActivatedDescriptors) {
  f_.Ingest(AttributeBatch("web-01", "a", 1, {{{"customer.tier", "gold"}}, {{"x", "1"}}}));
  f_.Ingest(AttributeBatch("web-01", "b", 1, {{{"customer.tier", "silver"}}}));
  // Runs before the third ingest, so that exactly one segment is still pending when the rebuild
  // starts.
  f_.ProjectAll();
  ASSERT_TRUE(f_.store()
                  .ActivateDescriptor(base::Context(), "org-1", ReviewedDescriptor("customer.tier"),
                                      TestNow())
                  .has_value());
  // Not yet projected, and of a revoked source: rebuilt all the same.
  f_.Ingest(LogBatch("web-01", "a", 2, 4));
  ASSERT_TRUE(f_.store().RevokeSource(base::Context(), "web-01").has_value());
  // Rows that no raw segment backs disappear.
  {
    // The change goes into the live file behind the store's back. It could survive only if the
    // rebuild copied old rows.
    auto db = base::SqliteDb::Open(f_.ProjectionPath());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->Exec("UPDATE observations SET body='stale'").has_value());
  }

  auto report = Rebuild();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // The three batches hold 2, 1 and 4 records, which makes 7 observations. Two of those records
  // carry customer.tier, "gold" and "silver", hence 2 index rows under version 2.
  EXPECT_EQ(*report, (RebuildReport{"org-1", 3, 7, 2, 2}));
  EXPECT_EQ(report->ToJSON(),
            "{\"organization_id\":\"org-1\",\"segments\":3,\"observations\":7,"
            "\"active_projection_version\":2,\"indexed_rows\":2}");
  // The single entry shows that the temporary file and both companions of the live file are gone.
  EXPECT_EQ(DirectoryEntries(OrganizationDir()), std::vector<std::string>{"projection.sqlite"});
  struct stat st {};
  ASSERT_EQ(::lstat(f_.ProjectionPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Seven rows and no stale body: the altered rows were replaced, not kept beside the new ones.
  EXPECT_EQ(f_.Projection("SELECT COUNT(*),SUM(body='stale') FROM observations"),
            std::vector<std::string>{"7|0"});
  // Version 1, under which the segments were projected, stays listed next to version 2 with the
  // descriptors.
  EXPECT_EQ(f_.Projection("SELECT version FROM projection_versions ORDER BY version"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(f_.Projection("SELECT active_version FROM projection_state"),
            std::vector<std::string>{"2"});
  // The control database is untouched: the unprojected segment stays
  // pending, and the projector later finds its rows already in place.
  EXPECT_EQ(QueryControl(f_.root(), "SELECT COUNT(*) FROM segments WHERE projected_at IS NULL"),
            std::vector<std::string>{"1"});
  // The projector handles the pending segment, yet the count stays at 7 because its rows are not
  // added a second time.
  EXPECT_EQ(f_.ProjectAll().projected_segments, 1);
  EXPECT_EQ(f_.Projection("SELECT COUNT(*) FROM observations"), std::vector<std::string>{"7"});
}

TEST_F(RebuildTest, OrganizationWithoutSegmentsRebuildsEmpty) {
  auto report = Rebuild();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // No descriptors are activated, so the report stays at version 1 with no index rows.
  EXPECT_EQ(*report, (RebuildReport{"org-1", 0, 0, 1, 0}));
  EXPECT_EQ(DirectoryEntries(OrganizationDir()), std::vector<std::string>{"projection.sqlite"});
}

TEST_F(RebuildTest, RefusesBadInput) {
  const base::Context ctx;
  // Each case breaks one condition: a zero time, a slash in the name, the parent directory and an
  // empty name.
  const std::vector<std::pair<std::string, base::Time>> cases = {
      {"org-1", base::Time()}, {"org/1", TestNow()}, {"..", TestNow()}, {"", TestNow()}};
  for (const auto& [organization, now] : cases) {
    auto r = f_.store().RebuildOrganization(ctx, organization, now);
    ASSERT_FALSE(r.has_value()) << organization;
    EXPECT_EQ(r.error().message(), "projection rebuild input is invalid");
  }
  // "org-2" is a well-formed name, so it passes the input check and fails later, at the search for
  // enrolled sources.
  auto none = f_.store().RebuildOrganization(ctx, "org-2", TestNow());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "projection rebuild organization has no enrolled sources");
}

// Each failure leaves the live file byte for byte as it was and no
// temporary file behind.
TEST_F(RebuildTest, FailureLeavesTheLiveFileAlone) {
  // The acknowledgement is kept for its digest, which later finds this segment's file.
  const Ack ack = f_.Ingest(LogBatch("web-01", "s", 1, 2));
  f_.Ingest(LogBatch("web-01", "s", 2, 2));
  f_.ProjectAll();
  // The projection is closed before the snapshot, so that the bytes and the directory listing are
  // not those of a database in use.
  ASSERT_TRUE(f_.store().CloseProjection("org-1").has_value());
  const std::string live = FileBytes(f_.ProjectionPath());
  const auto entries = DirectoryEntries(OrganizationDir());

  // First failure: the context is cancelled before the rebuild begins.
  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel();
  ASSERT_FALSE(Rebuild(cancelled).has_value());
  EXPECT_EQ(FileBytes(f_.ProjectionPath()), live);
  EXPECT_EQ(DirectoryEntries(OrganizationDir()), entries);

  auto path =
      QueryControl(f_.root(), "SELECT path FROM segments WHERE digest='" + ack.digest + "'");
  ASSERT_EQ(path.size(), 1u);
  // Second failure: the catalogue still lists the segment but its file is gone. The temporary
  // projection already exists when the read fails, so the unchanged listing below also proves its
  // removal.
  std::filesystem::remove(path[0]);
  auto missing = Rebuild();
  ASSERT_FALSE(missing.has_value());
  // Finding the text at position 0 is a prefix test; what follows is the segment store's own
  // message.
  EXPECT_EQ(missing.error().message().rfind("read projection rebuild segment: ", 0), 0u)
      << missing.error().message();
  EXPECT_EQ(FileBytes(f_.ProjectionPath()), live);
  EXPECT_EQ(DirectoryEntries(OrganizationDir()), entries);
}

TEST_F(RebuildTest, RefusesASymbolicLinkAsLiveFile) {
  // Nothing has been projected in this test, so the directory is made by hand to hold the link.
  std::filesystem::create_directories(OrganizationDir());
  ::chmod((f_.root() + "/organizations").c_str(), 0700);
  ::chmod(OrganizationDir().c_str(), 0700);
  // The link's target exists and can be opened, so the refusal must come from looking at the link
  // itself.
  ASSERT_EQ(::symlink("/dev/null", f_.ProjectionPath().c_str()), 0);
  auto r = Rebuild();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "organization projection must be a regular non-symlink file");
}

TEST_F(RebuildTest, ActivatedDescriptorsMustBeDistinctAfterAliases) {
  f_.Ingest(AttributeBatch("web-01", "s", 1, {{{"customer.tier", "gold"}}}));
  f_.ProjectAll();
  {
    // The rows are written straight into the control database to set up a state with both
    // spellings activated.
    auto db = base::SqliteDb::Open(f_.root() + "/control.sqlite");
    ASSERT_TRUE(db.has_value());
    const std::string route = ReviewedDescriptor("route").ToJson();
    const std::string http_route = ReviewedDescriptor("http.route").ToJson();
    // The first insert copies the existing proposal as "route". The second is limited to
    // customer.tier because the table by then also holds the "route" row, and copying both would
    // insert "http.route" twice. The field names differ in the table and meet only in canonical
    // form.
    ASSERT_TRUE(
        db->Exec("INSERT INTO descriptor_proposals SELECT organization_id,signal,'route','" +
                 route +
                 "',observed_values,estimated_bytes,example_queries_json,'activated',"
                 "first_seen_at,last_seen_at FROM descriptor_proposals;"
                 "INSERT INTO descriptor_proposals SELECT organization_id,signal,"
                 "'http.route','" +
                 http_route +
                 "',observed_values,estimated_bytes,example_queries_json,'activated',"
                 "first_seen_at,last_seen_at FROM descriptor_proposals WHERE "
                 "field='customer.tier'")
            .has_value());
  }
  auto r = Rebuild();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "activated descriptor rebuild data is duplicated");
}

// A rebuild renumbers the activated descriptors into version 2; repeating an
// activation whose proposal records another version is then inconsistent.
TEST_F(RebuildTest, RenumberedVersionMakesALaterRepeatInconsistent) {
  // One record carries both fields, so each of the two activations has a value to index.
  f_.Ingest(AttributeBatch("web-01", "s", 1, {{{"customer.tier", "gold"}, {"region", "eu"}}}));
  f_.ProjectAll();
  const base::Context ctx;
  ASSERT_TRUE(
      f_.store().ActivateDescriptor(ctx, "org-1", ReviewedDescriptor("customer.tier"), TestNow()));
  // This is the second activation, so its proposal records a different version from the first.
  ASSERT_TRUE(f_.store().ActivateDescriptor(ctx, "org-1", ReviewedDescriptor("region"), TestNow()));
  auto report = Rebuild();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->active_version, 2);
  // One record with two indexed fields gives two rows: the index counts field values, not records.
  EXPECT_EQ(report->indexed_rows, 2);

  // The proposal for customer.tier agrees with version 2 of the rebuilt file, so repeating the
  // activation succeeds and the version stays 2.
  auto tier =
      f_.store().ActivateDescriptor(ctx, "org-1", ReviewedDescriptor("customer.tier"), TestNow());
  ASSERT_TRUE(tier.has_value()) << tier.error().message();
  EXPECT_EQ(tier->active_version, 2);
  auto region =
      f_.store().ActivateDescriptor(ctx, "org-1", ReviewedDescriptor("region"), TestNow());
  // The proposal for region still names its earlier version while the rebuilt file has the field
  // under 2. The repeat is refused, which also shows that a rebuild does not rewrite the
  // proposals.
  ASSERT_FALSE(region.has_value());
  EXPECT_EQ(region.error().message(), "activated descriptor acknowledgement is inconsistent");
}

}  // namespace
}  // namespace skelmir::storage
