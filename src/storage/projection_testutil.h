// Fixtures of the projection tests: a store with one source, batches of
// every signal and a reader for projection databases.
#ifndef SKELMIR_STORAGE_PROJECTION_TESTUTIL_H_
#define SKELMIR_STORAGE_PROJECTION_TESTUTIL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "model/batch.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage::testing {

// Rows of one query as texts ("NULL" for NULL), columns joined by "|".
std::vector<std::string> QueryRows(base::SqliteDb& db, const std::string& sql);
// The same through a new read-only handle on the organization's file.
std::vector<std::string> QueryProjection(const std::string& root, const std::string& organization,
                                         const std::string& sql);

// A metrics batch: one record per value, all named `name`, at `at`.
model::Batch MetricBatch(const std::string& source, uint64_t sequence,
                         const std::vector<double>& values, base::Time at,
                         const std::string& name = "system.cpu",
                         const std::map<std::string, std::string>& attributes = {});

// A logs batch with one record per attribute map, at TestNow() minus 1 s.
model::Batch AttributeBatch(const std::string& source, const std::string& stream,
                            uint64_t sequence,
                            const std::vector<std::map<std::string, std::string>>& records);

// A data directory with an open store and one active source "web-01" of
// TestScope() ("org-1").
class ProjectionFixture {
 public:
  ProjectionFixture();
  Store& store() { return *store_; }
  const std::string& root() const { return dir_.path(); }
  std::string ProjectionPath(const std::string& organization = "org-1") const;
  // Ingests at TestNow(), failing the test on error.
  Ack Ingest(const model::Batch& batch, const std::string& credential = "");
  // One projector pass, failing the test on error.
  ProjectionReport ProjectAll();
  std::vector<std::string> Projection(const std::string& sql,
                                      const std::string& organization = "org-1") const {
    return QueryProjection(root(), organization, sql);
  }
  std::string credential;

 private:
  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace skelmir::storage::testing

#endif  // SKELMIR_STORAGE_PROJECTION_TESTUTIL_H_
