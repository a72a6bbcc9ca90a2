/*
 * Builds batches, runs ingest and projection, and reads databases back for the projection tests.
 * Failures are recorded as non-fatal expectations, so a helper still returns a value, often an
 * empty one, and the calling test goes on.
 */
#include "storage/projection_testutil.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "storage/storage_testutil.h"

namespace skelmir::storage::testing {

// A failed prepare or step is recorded and ends the reading, so the rows gathered so far come
// back. Types are lost in the text form: the integer 1 and the text '1' look alike, as do NULL and
// the text 'NULL'.
std::vector<std::string> QueryRows(base::SqliteDb& db, const std::string& sql) {
  std::vector<std::string> rows;
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  if (!st) return rows;
  while (true) {
    auto row = st->Step();
    EXPECT_TRUE(row.has_value()) << sql;
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      if (i > 0) line += "|";
      line += st->IsNull(i) ? "NULL" : st->ColumnText(i);
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

std::vector<std::string> QueryProjection(const std::string& root, const std::string& organization,
                                         const std::string& sql) {
  auto db = base::SqliteDb::OpenReadOnly(root + "/organizations/" + organization +
                                         "/projection.sqlite");
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  if (!db) return {};
  return QueryRows(*db, sql);
}

// The stream is fixed, so batches for one source differ only by `sequence`. The batch is observed
// at TestNow() whatever `at` says, which lets records be older or newer than their batch.
model::Batch MetricBatch(const std::string& source, uint64_t sequence,
                         const std::vector<double>& values, base::Time at, const std::string& name,
                         const std::map<std::string, std::string>& attributes) {
  model::Batch batch;
  batch.version = 1;
  batch.source_id = source;
  batch.stream_id = "host";
  batch.sequence = sequence;
  batch.observed_at = TestNow();
  batch.signal = "metrics";
  for (double v : values) {
    model::Observation o;
    o.timestamp = at;
    o.name = name;
    o.value = v;
    o.attributes = attributes;
    batch.records.push_back(std::move(o));
  }
  return batch;
}

model::Batch AttributeBatch(const std::string& source, const std::string& stream,
                            uint64_t sequence,
                            const std::vector<std::map<std::string, std::string>>& records) {
  model::Batch batch = LogBatch(source, stream, sequence, static_cast<int>(records.size()));
  // Replaces whatever attributes LogBatch set and relies on it having made exactly records.size()
  // records.
  for (size_t i = 0; i < records.size(); ++i) batch.records[i].attributes = records[i];
  return batch;
}

ProjectionFixture::ProjectionFixture() {
  store_ = OpenStore(dir_.path());
  if (store_) credential = AddSource(*store_, "web-01");
}

std::string ProjectionFixture::ProjectionPath(const std::string& organization) const {
  return root() + "/organizations/" + organization + "/projection.sqlite";
}

Ack ProjectionFixture::Ingest(const model::Batch& batch, const std::string& with) {
  // An empty `with` selects the fixture's own credential, so this helper cannot be used to send an
  // empty one.
  auto ack = store_->Ingest(base::Context(), with.empty() ? credential : with, batch, TestNow());
  EXPECT_TRUE(ack.has_value()) << ack.error().message();
  return ack.value_or(Ack{});
}

ProjectionReport ProjectionFixture::ProjectAll() {
  auto pass = store_->ProjectPending(base::Context());
  // The message is evaluated only when the expectation fails, which is when an error exists to
  // dereference.
  EXPECT_FALSE(pass.error.has_value()) << pass.error->message();
  return pass.report;
}

}  // namespace skelmir::storage::testing
