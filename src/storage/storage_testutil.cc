/*
 * Builds fixed inputs for storage tests and looks at what a store left on disk. LogBatch makes a
 * batch that Frame encodes into a body and matching envelope; OpenStore and AddSource prepare the
 * store. QueryControl and RawFiles then read the data directory without going through Store.
 * Failures are recorded as non-fatal, so a helper still returns and its caller must cope with an
 * empty or null result.
 */
#include "storage/storage_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/context.h"
#include "base/sqlite.h"
#include "model/canonical.h"

namespace skelmir::storage::testing {

base::Time TestNow() { return base::Time::Date(2026, 3, 4, 5, 6, 7, 0); }

model::Scope TestScope(const std::string& organization) {
  return model::Scope{organization, "project-1", "production", "web"};
}

model::Batch LogBatch(const std::string& source, const std::string& stream, uint64_t sequence,
                      int records, const std::string& body) {
  model::Batch batch;
  batch.version = 1;
  batch.source_id = source;
  batch.stream_id = stream;
  batch.sequence = sequence;
  batch.observed_at = TestNow();
  batch.signal = "logs";
  for (int i = 0; i < records; ++i) {
    model::Observation o;
    // One second before the batch's observed_at.
    o.timestamp = TestNow().Add(-base::kSecond);
    o.name = "caddy.http.request";
    o.severity = "info";
    o.body = body;
    // The status cycles from 200 to 204: record 4 has 204 and record 5 starts again at 200.
    o.attributes = {{"http.route", "/a"}, {"status", std::to_string(200 + i % 5)}};
    batch.records.push_back(std::move(o));
  }
  return batch;
}

Framed Frame(const model::Batch& batch) {
  Framed framed;
  auto body = model::EncodeBatch(batch);
  EXPECT_TRUE(body.has_value());
  framed.body = body.value_or("");
  // The envelope is derived from these exact body bytes, so a test that alters the body afterwards
  // breaks the match.
  auto envelope = batch.Envelope(framed.body);
  EXPECT_TRUE(envelope.has_value()) << envelope.error().message();
  if (envelope) framed.envelope = *envelope;
  return framed;
}

std::unique_ptr<Store> OpenStore(const std::string& root) {
  auto store = Store::Open(root);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  // Null after a failed open; callers check it before use.
  return store ? std::move(*store) : nullptr;
}

std::string AddSource(Store& store, const std::string& source_id, const model::Scope& scope) {
  auto credential = store.CreateSource(base::Context(), source_id, scope);
  EXPECT_TRUE(credential.has_value()) << credential.error().message();
  return credential.value_or("");
}

std::vector<std::string> QueryControl(const std::string& root, const std::string& sql) {
  std::vector<std::string> rows;
  // A second connection sees committed data, so a write still inside an open transaction does not
  // show up.
  auto db = base::SqliteDb::Open(root + "/control.sqlite");
  EXPECT_TRUE(db.has_value());
  if (!db) return rows;
  auto st = db->Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  if (!st) return rows;
  while (true) {
    auto row = st->Step();
    EXPECT_TRUE(row.has_value());
    // Stops after the last row or at an error; an error also fails the test, and the rows read so
    // far are returned.
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      if (i > 0) line += "|";
      line += st->IsNull(i) ? "NULL" : st->ColumnText(i);
    }
    rows.push_back(line);
  }
  return rows;
}

std::vector<std::string> RawFiles(const std::string& root) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error_code overloads a missing raw directory ends the loop at once and gives an empty
  // list instead of an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(root + "/raw", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().string());
  }
  // Directory order is unspecified, so sorting makes lists comparable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace skelmir::storage::testing
