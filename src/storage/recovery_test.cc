// Raw recovery: re-admission of uncatalogued files, checks of catalogued
// ones, quarantine of files a stream has moved past.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/sqlite.h"
#include "storage/projection_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using testing::AddSource;
using testing::LogBatch;
using testing::QueryControl;
using testing::RawFiles;
using testing::TestNow;

// A data directory with one source "web-01" of org-1, reopened at will.
class RecoveryTest : public ::testing::Test {
 protected:
  // A null store is a fatal failure, after which gtest skips the test body, so the tests
  // dereference store_ without checking it.
  void SetUp() override {
    store_ = testing::OpenStore(root());
    ASSERT_NE(store_, nullptr);
    credential_ = AddSource(*store_, "web-01");
  }

  const std::string& root() const { return dir_.path(); }

  // EXPECT records a refused batch without stopping the test; the caller then gets a default Ack,
  // and later comparisons may fail as a consequence.
  Ack Ingest(const model::Batch& batch) {
    auto ack = store_->Ingest(base::Context(), credential_, batch, TestNow());
    EXPECT_TRUE(ack.has_value()) << ack.error().message();
    return ack.value_or(Ack{});
  }

  // Closes the store, runs `sql` on the control database with foreign keys
  // off, and opens the store again.
  void EditClosed(const std::string& sql) {
    // The store is closed and destroyed first, so that it holds nothing open while its rows change
    // underneath it. The ASSERT macros return from this helper, not from the test that called it.
    ASSERT_TRUE(store_->Close().has_value());
    store_.reset();
    {
      // The inner scope ends this connection before the store opens the same database again.
      auto db = base::SqliteDb::Open(root() + "/control.sqlite");
      ASSERT_TRUE(db.has_value()) << db.error().message();
      // Tests delete or alter parent rows such as those of sources and streams, which enforced
      // foreign keys could refuse or cascade. SQLite keeps this setting per connection and ignores
      // it inside a transaction, so it is set here, ahead of the edit.
      ASSERT_TRUE(db->Exec("PRAGMA foreign_keys=OFF").has_value());
      auto s = db->Exec(sql);
      ASSERT_TRUE(s.has_value()) << s.error().message();
    }
    store_ = testing::OpenStore(root());
    ASSERT_NE(store_, nullptr);
  }

  // Every row of every control table, for before-and-after comparisons.
  std::vector<std::string> DumpControl() {
    std::vector<std::string> dump;
    for (const std::string& table :
         QueryControl(root(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
      // The heading line keeps a table in the dump even when it has no rows, and ties each row to
      // its table in a comparison.
      dump.push_back("table " + table);
      for (const std::string& row : QueryControl(root(), "SELECT * FROM \"" + table + "\"")) {
        dump.push_back(row);
      }
    }
    return dump;
  }

  // Members are destroyed in reverse order, so declaring the directory first keeps it in place
  // until the store is gone.
  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
  std::string credential_;
};

TEST_F(RecoveryTest, ReadmitsUncataloguedFilesInStreamOrderOnce) {
  // The batches carry 2, 3 and 4 records, so the counts checked below tell the sequences apart.
  const Ack first = Ingest(LogBatch("web-01", "s", 1, 2));
  Ingest(LogBatch("web-01", "s", 2, 3));
  Ingest(LogBatch("web-01", "s", 3, 4));
  // A crash after the files of 2 and 3 were written but before their rows.
  EditClosed(
      "DELETE FROM segments WHERE sequence IN (2,3); UPDATE streams SET last_sequence=1,"
      "last_digest='" +
      first.digest + "'");

  // This is Recover and not RecoverRaw because the test also expects the re-admitted segments to
  // be projected.
  ASSERT_TRUE(store_->Recover(base::Context()).has_value());
  EXPECT_EQ(QueryControl(root(),
                         "SELECT sequence,projected_at IS NOT NULL FROM segments ORDER "
                         "BY sequence"),
            (std::vector<std::string>{"1|1", "2|1", "3|1"}));
  EXPECT_EQ(QueryControl(root(), "SELECT last_sequence FROM streams"),
            std::vector<std::string>{"3"});
  // Exact counts show that no records were projected twice: a second pass over sequence 2 would
  // give "2|6" in place of "2|3".
  EXPECT_EQ(testing::QueryProjection(root(), "org-1",
                                     "SELECT sequence,COUNT(*) FROM observations GROUP BY "
                                     "sequence ORDER BY sequence"),
            (std::vector<std::string>{"1|2", "2|3", "3|4"}));

  // Recovering again finds everything catalogued and changes nothing.
  const std::vector<std::string> before = DumpControl();
  // The dump covers whole rows, so even a rewritten projection time would show up as a difference.
  ASSERT_TRUE(store_->Recover(base::Context()).has_value());
  EXPECT_EQ(DumpControl(), before);
}

TEST_F(RecoveryTest, RestoresLostRowOfTheHeadWithoutMovingTheWatermark) {
  Ingest(LogBatch("web-01", "s", 1));
  Ingest(LogBatch("web-01", "s", 2));
  // The streams row stays at last_sequence 2, so the file left without a row is the stream's head,
  // not a new one beyond it.
  EditClosed("DELETE FROM segments WHERE sequence=2");
  ASSERT_TRUE(store_->RecoverRaw(base::Context()).has_value());
  EXPECT_EQ(QueryControl(root(), "SELECT COUNT(*) FROM segments"), std::vector<std::string>{"2"});
  EXPECT_EQ(QueryControl(root(), "SELECT last_sequence FROM streams"),
            std::vector<std::string>{"2"});
}

TEST_F(RecoveryTest, RemovesTemporaryFilesOfInterruptedCommits) {
  Ingest(LogBatch("web-01", "s", 1));
  const std::string leftover = root() + "/raw/org-1/web-01/s/.segment-0a1b2c";
  { std::ofstream(leftover) << "partial segment"; }
  // Counting two files first proves that RawFiles sees the leftover, so the later count of one
  // means it was really removed.
  ASSERT_EQ(RawFiles(root()).size(), 2u);
  ASSERT_TRUE(store_->RecoverRaw(base::Context()).has_value());
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(RawFiles(root()).size(), 1u);
}

// Each edit makes one column of the row disagree with the file on disk, and recovery must fail
// rather than choose between the two.
TEST_F(RecoveryTest, CataloguedFileMustMatchItsRow) {
  Ingest(LogBatch("web-01", "s", 1));
  const std::vector<std::string> edits = {
      "UPDATE segments SET path=path||'x'",
      "UPDATE segments SET compressed_bytes=compressed_bytes+1",
      "UPDATE segments SET tier='cold'",
      "UPDATE segments SET sequence=7",
      "UPDATE segments SET stream_id='other'",
  };
  for (const std::string& edit : edits) {
    SCOPED_TRACE(edit);
    // Taken before the edit, so that it can be compared with the row that re-admission rebuilds
    // from the file.
    const auto original = QueryControl(root(),
                                       "SELECT path,compressed_bytes,tier,sequence,"
                                       "stream_id FROM segments");
    // With no transaction open, SAVEPOINT starts one and RELEASE commits it, so the edit outlasts
    // the connection.
    EditClosed("SAVEPOINT keep; " + edit + "; RELEASE keep");
    auto s = store_->RecoverRaw(base::Context());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(),
              "walk raw segments: catalogued segment metadata does not match raw object");
    // Without its row the file is re-admitted, which puts the row back as
    // it was for the next case.
    EditClosed("DELETE FROM segments");
    ASSERT_TRUE(store_->RecoverRaw(base::Context()).has_value());
    EXPECT_EQ(QueryControl(root(),
                           "SELECT path,compressed_bytes,tier,sequence,stream_id FROM "
                           "segments"),
              original);
  }
}

TEST_F(RecoveryTest, FileTheStreamMovedPastIsQuarantined) {
  const Ack first = Ingest(LogBatch("web-01", "s", 1));
  // Sequence 2 is written once here and again below with other content. Since the digest is part
  // of the file name, both files can lie in the raw tree together.
  const Ack lost = Ingest(LogBatch("web-01", "s", 2, 1, "first content"));
  EditClosed(
      "DELETE FROM segments WHERE sequence=2; UPDATE streams SET last_sequence=1,"
      "last_digest='" +
      first.digest + "'");
  // The sender, never told about 2, sends it again with other content.
  const Ack resent = Ingest(LogBatch("web-01", "s", 2, 1, "second content"));
  // Equal digests would mean a single file name, leaving nothing to quarantine.
  ASSERT_NE(resent.digest, lost.digest);

  ASSERT_TRUE(store_->RecoverRaw(base::Context()).has_value());
  // The name is the sequence padded with zeros to 20 digits, a dash, the digest and the suffix.
  const std::string name = "00000000000000000002-" + lost.digest + ".zst";
  EXPECT_TRUE(std::filesystem::exists(root() + "/quarantine/org-1/web-01/s/" + name));
  // The files left are sequence 1 and the resent 2; the lost 2 has moved out of the raw tree.
  EXPECT_EQ(RawFiles(root()).size(), 2u);
  EXPECT_EQ(QueryControl(root(), "SELECT sequence,digest FROM segments ORDER BY sequence"),
            (std::vector<std::string>{"1|" + first.digest, "2|" + resent.digest}));
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode checked below belongs to the entry itself.
  ASSERT_EQ(::lstat((root() + "/quarantine/org-1").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing is left to recover.
  ASSERT_TRUE(store_->RecoverRaw(base::Context()).has_value());
}

TEST_F(RecoveryTest, UncataloguedFileOfAMissingOrMovedSourceFails) {
  // The file is stored under org-1; the edit then assigns its source to org-2 and drops the rows
  // that catalogued it.
  Ingest(LogBatch("web-01", "s", 1));
  EditClosed(
      "DELETE FROM segments; DELETE FROM streams; "
      "UPDATE sources SET organization_id='org-2'");
  auto moved = store_->RecoverRaw(base::Context());
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(),
            "recovered segment organization does not match enrolled source");

  // The failed recovery above left the file in place and uncatalogued, so the next one meets it
  // again, now with no source row to load.
  EditClosed("DELETE FROM sources");
  auto missing = store_->RecoverRaw(base::Context());
  ASSERT_FALSE(missing.has_value());
  // Only the prefix is compared, since the rest of the message comes from the failed lookup.
  EXPECT_EQ(missing.error().message().rfind("load source: ", 0), 0u) << missing.error().message();
}

TEST_F(RecoveryTest, FileOverTheQuotaIsDroppedAndRecoveryGoesOn) {
  Ingest(LogBatch("web-01", "s", 1));
  EditClosed(
      "DELETE FROM segments; DELETE FROM streams; "
      "INSERT INTO organization_retention_policies(organization_id,raw_logs_days,"
      "raw_traces_days,raw_metrics_days,cold_raw_days,metric_rollups_days,evidence_days,"
      "quota_bytes,updated_by,updated_at) VALUES('org-1',7,7,7,30,30,30,1,'u',"
      "'2026-01-01T00:00:00Z')");
  // The policy sets quota_bytes to 1, which the segment file exceeds. Recovery still succeeds, and
  // leaves neither the file nor a row for it.
  ASSERT_TRUE(store_->RecoverRaw(base::Context()).has_value());
  EXPECT_TRUE(RawFiles(root()).empty());
  EXPECT_EQ(QueryControl(root(), "SELECT COUNT(*) FROM segments"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace skelmir::storage
