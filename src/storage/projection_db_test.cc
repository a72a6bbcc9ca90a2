/*
 * Checks what opening an organization's projection database leaves on disk and in its schema, and
 * which paths it refuses. Tests either drive a store through ProjectionFixture, ingesting batches
 * and running projector passes, or call OpenProjection directly; results are read back through
 * separate handles. File system calls and raw SqliteDb handles stage the unusual layouts, such as
 * a linked, outdated or replaced file. Expected refusals go through ProjectPending, because
 * ProjectAll fails the test on an error. Schema and messages are spelled out literally, so a
 * deliberate change to either needs a matching edit here.
 */
#include "storage/projection_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <unistd.h>

#include "base/context.h"
#include "storage/projection_testutil.h"
#include "storage/storage_testutil.h"

namespace skelmir::storage {
namespace {

using testing::LogBatch;
using testing::ProjectionFixture;
using testing::QueryRows;

// Uses lstat so that a symlink would show its own mode and not its target's. The mask drops the
// file type: a directory's 040700 comes back as 0700. If lstat fails, the zeroed struct yields 0,
// which matches none of the expected modes.
int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(ProjectionDbTest, FirstProjectionCreatesPrivateFileWithFullSchema) {
  ProjectionFixture f;
  f.Ingest(LogBatch("web-01", "s", 1));
  EXPECT_EQ(f.ProjectAll().projected_segments, 1);

  EXPECT_EQ(Mode(f.root() + "/organizations"), 0700);
  EXPECT_EQ(Mode(f.root() + "/organizations/org-1"), 0700);
  EXPECT_EQ(Mode(f.ProjectionPath()), 0600);
  // The comparison is exact and sorted by name, so a table added to the fixed schema must be added
  // here at its alphabetical place.
  EXPECT_EQ(f.Projection("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{
                "log_rollup_segments", "log_rollup_state", "log_status_route_rollups_5m",
                "metric_rollup_dimensions", "metric_rollup_segments", "metric_rollups_5m", "observations",
                "projection_descriptors", "projection_state", "projection_versions",
                "storage_projection_state"}));
  // SQLite stores NULL in the sql column for the indexes it makes itself, such as the one behind a
  // primary key, so this condition leaves only indexes made by CREATE INDEX.
  EXPECT_EQ(f.Projection("SELECT name FROM sqlite_master WHERE type='index' AND "
                         "tbl_name='observations' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{
                "observations_correlation", "observations_duration", "observations_environment",
                "observations_http_route", "observations_http_status", "observations_name",
                "observations_scope", "observations_service", "observations_severity",
                "observations_signal_time", "observations_span", "observations_trace",
                "observations_unheld_status", "observations_value"}));
  EXPECT_EQ(f.Projection("SELECT * FROM projection_state"), std::vector<std::string>{"1|1"});
  EXPECT_EQ(f.Projection("SELECT * FROM projection_versions"),
            std::vector<std::string>{"1|1970-01-01T00:00:00Z|1970-01-01T00:00:00Z"});
  // The single row has both version columns at 1, so a new file already counts as migrated and the
  // next open has no old indexes to drop.
  EXPECT_EQ(f.Projection("SELECT * FROM storage_projection_state"),
            std::vector<std::string>{"1|1|1"});
  EXPECT_EQ(f.Projection("SELECT * FROM log_rollup_state"), std::vector<std::string>{"1|1"});
}

// Opening applies the whole schema again, and this pins that doing so is idempotent. Comparing the
// sql text catches an index recreated under the same name with another definition. Comparing full
// rollup rows catches records added to a bucket twice, which the observation count alone would not
// show.
TEST(ProjectionDbTest, ReopeningChangesNothing) {
  ProjectionFixture f;
  f.Ingest(LogBatch("web-01", "s", 1, 3));
  f.ProjectAll();
  const std::string schema_sql = "SELECT type,name,sql FROM sqlite_master ORDER BY name";
  const auto schema = f.Projection(schema_sql);
  const auto rows = f.Projection("SELECT COUNT(*) FROM observations");
  const auto rollups = f.Projection("SELECT * FROM log_status_route_rollups_5m");
  auto db = OpenProjection(base::Context(), f.ProjectionPath());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_EQ(f.Projection(schema_sql), schema);
  EXPECT_EQ(f.Projection("SELECT COUNT(*) FROM observations"), rows);
  EXPECT_EQ(f.Projection("SELECT * FROM log_status_route_rollups_5m"), rollups);
}

TEST(ProjectionDbTest, RefusesUnsafeDirectoriesAndFiles) {
  const std::string kDirs = "organization store path must contain private non-symlink directories";
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> prepare;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"group-readable organization directory",
       [](const std::string& root) {
         ASSERT_EQ(::mkdir((root + "/organizations").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((root + "/organizations/org-1").c_str(), 0700), 0);
         // The mode is set with chmod because mkdir applies the umask: under umask 077 a requested
         // 0750 would become 0700, and the case would no longer present a group-readable
         // directory.
         ASSERT_EQ(::chmod((root + "/organizations/org-1").c_str(), 0750), 0);
       },
       kDirs},
      {"symlinked organizations directory",
       [](const std::string& root) {
         // The link's target is itself a 0700 directory, so the link is the only ground for
         // refusal.
         ASSERT_EQ(::mkdir((root + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/organizations").c_str()), 0);
       },
       kDirs},
      {"symlinked projection file",
       [](const std::string& root) {
         ASSERT_EQ(::mkdir((root + "/organizations").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((root + "/organizations/org-1").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((root + "/control.sqlite").c_str(),
                             (root + "/organizations/org-1/projection.sqlite").c_str()),
                   0);
       },
       "inspect organization projection: SQLite file must be a regular non-symlink file"},
      {"hard-linked projection file",
       [](const std::string& root) {
         ASSERT_EQ(::mkdir((root + "/organizations").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((root + "/organizations/org-1").c_str(), 0700), 0);
         // One assertion covers both calls: if open fails it returns -1, and close(-1) fails in
         // turn. The link made next raises the file's link count to 2.
         ASSERT_EQ(::close(::open((root + "/spare").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         ASSERT_EQ(::link((root + "/spare").c_str(),
                          (root + "/organizations/org-1/projection.sqlite").c_str()),
                   0);
       },
       "inspect organization projection: SQLite file must not have additional hard links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectionFixture f;
    // The preparations assert that their mkdir calls succeed, so they rely on the fixture not
    // having created the organizations directory yet. An ASSERT inside a preparation leaves only
    // that function, not the loop.
    c.prepare(f.root());
    // Ingest must still succeed with the bad layout in place; the refusal is expected from the
    // projector pass alone.
    f.Ingest(LogBatch("web-01", "s", 1));
    auto pass = f.store().ProjectPending(base::Context());
    ASSERT_TRUE(pass.error.has_value());
    EXPECT_EQ(pass.error->message(), c.want);
    EXPECT_EQ(pass.report.projected_segments, 0);
  }
}

// Covers both sides of the base index state. The first open finds no recorded version and must
// replace the two old definitions; the second finds version 1 and must leave even a wrong
// definition alone. Matching by index name would not be enough on the first open, since both old
// indexes already carry the final names.
TEST(ProjectionDbTest, BaseIndexMigrationReplacesSupersededIndexesOnce) {
  testutil::ScopedTempDir dir;
  // The directories are made by hand with 0700 because OpenProjection refuses a path whose
  // directories are not private.
  ASSERT_EQ(::mkdir((dir.path() + "/organizations").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/organizations/org-1").c_str(), 0700), 0);
  const std::string path = dir.path() + "/organizations/org-1/projection.sqlite";
  {
    // A file from before the base index column, with older definitions
    // under two of the four names.
    auto db = base::SqliteDb::Open(path);
    ASSERT_TRUE(db.has_value());
    // The state table here has only metric_rollup_version, already at 1, so the open has to add
    // base_index_version without disturbing that value.
    ASSERT_TRUE(db->Exec("CREATE TABLE observations (organization_id TEXT NOT NULL,project_id TEXT "
                         "NOT NULL,environment_id TEXT NOT NULL,service_id TEXT NOT "
                         "NULL,source_id TEXT NOT NULL,stream_id TEXT NOT NULL,sequence INTEGER "
                         "NOT NULL,record_index INTEGER NOT NULL,signal TEXT NOT NULL,timestamp "
                         "TEXT NOT NULL,name TEXT NOT NULL,severity TEXT,body TEXT,value "
                         "REAL,trace_id TEXT,span_id TEXT,correlation_id TEXT,attributes_json "
                         "TEXT NOT NULL,segment_digest TEXT NOT NULL,PRIMARY "
                         "KEY(source_id,stream_id,sequence,record_index));"
                         "CREATE INDEX observations_value ON observations(value);"
                         "CREATE INDEX observations_duration ON observations(timestamp);"
                         "CREATE TABLE storage_projection_state (id INTEGER PRIMARY KEY "
                         "CHECK(id=1),metric_rollup_version INTEGER NOT NULL "
                         "CHECK(metric_rollup_version BETWEEN 0 AND 1));"
                         "INSERT INTO storage_projection_state VALUES(1,1)")
                    .has_value());
  }
  const std::string index_sql =
      "SELECT name,sql FROM sqlite_master WHERE name IN ('observations_value',"
      "'observations_http_route','observations_http_status','observations_duration') ORDER BY "
      "name";
  {
    auto db = OpenProjection(base::Context(), path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(QueryRows(*db, "SELECT metric_rollup_version,base_index_version FROM "
                             "storage_projection_state"),
              std::vector<std::string>{"1|1"});
    const auto indexes = QueryRows(*db, index_sql);
    ASSERT_EQ(indexes.size(), 4u);
    // Sorted by name the four are duration, http_route, http_status and value, so positions 0 and
    // 3 are the ones that had older definitions.
    EXPECT_EQ(indexes[0],
              "observations_duration|CREATE INDEX observations_duration ON "
              "observations(signal,CAST(json_extract(attributes_json,'$.\"duration_ns\"') AS "
              "REAL),timestamp) WHERE CAST(json_extract(attributes_json,'$.\"duration_ns\"') AS "
              "REAL) IS NOT NULL");
    EXPECT_EQ(indexes[3],
              "observations_value|CREATE INDEX observations_value ON "
              "observations(signal,value,timestamp) WHERE value IS NOT NULL");
    // At version 1 a stray definition under one of the names is kept.
    ASSERT_TRUE(db->Exec("DROP INDEX observations_value;"
                         "CREATE INDEX observations_value ON observations(value)")
                    .has_value());
  }
  auto db = OpenProjection(base::Context(), path);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(QueryRows(*db, index_sql)[3],
            "observations_value|CREATE INDEX observations_value ON observations(value)");
}

TEST(ProjectionDbTest, CachedHandleRefusesAReplacedFile) {
  ProjectionFixture f;
  const std::string other = "org-2";
  const std::string other_credential =
      testing::AddSource(f.store(), "web-02", testing::TestScope(other));
  f.Ingest(LogBatch("web-01", "s", 1));
  f.Ingest(LogBatch("web-02", "s", 1), other_credential);
  EXPECT_EQ(f.ProjectAll().projected_segments, 2);

  // Replace org-1's file behind the cached handle.
  const std::string path = f.ProjectionPath();
  // Renaming keeps the old file alive, so its inode number cannot be reused and the new file at
  // this path is certain to differ in identity.
  ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
  {
    auto fresh = base::SqliteDb::Open(path);
    ASSERT_TRUE(fresh.has_value());
  }
  f.Ingest(LogBatch("web-01", "s", 2));
  f.Ingest(LogBatch("web-02", "s", 2), other_credential);
  // Two passes show that the error persists and that the cached handle is not silently replaced.
  // The other organization's count of 2 below shows that its second segment was still projected,
  // and only once, despite the failure beside it.
  for (int pass_number = 0; pass_number < 2; ++pass_number) {
    auto pass = f.store().ProjectPending(base::Context());
    ASSERT_TRUE(pass.error.has_value());
    EXPECT_EQ(pass.error->message(), "organization projection identity changed");
  }
  EXPECT_EQ(f.Projection("SELECT COUNT(*) FROM observations", other),
            std::vector<std::string>{"2"});

  // Dropping the cache entry opens the new file.
  ASSERT_TRUE(f.store().CloseProjection("org-1").has_value());
  // Only sequence 2 of org-1 was still pending. Sequence 1 was projected into the renamed file and
  // is not projected again into the new one.
  EXPECT_EQ(f.ProjectAll().projected_segments, 1);
}

}  // namespace
}  // namespace skelmir::storage
