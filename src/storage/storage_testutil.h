// Shared fixtures of the storage tests.
#ifndef SKELMIR_STORAGE_STORAGE_TESTUTIL_H_
#define SKELMIR_STORAGE_STORAGE_TESTUTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/batch.h"
#include "model/envelope.h"
#include "model/scope.h"
#include "storage/store.h"

namespace skelmir::storage {

// Reaches the private helpers of Store.
class StoreTestPeer {
 public:
  static std::mutex& NamedLock(Store& store, const std::string& name) {
    return store.NamedLock(name);
  }
  static base::Result<RetentionPolicy> EffectiveRetention(Store& store,
                                                          const std::string& organization,
                                                          const RetentionPolicy& defaults) {
    return store.EffectiveRetention(base::Context(), organization, defaults);
  }
  // The routes the query entry chooses between, asked directly.
  static base::Result<query::Result> QueryProjected(Store& store, const query::AST& ast,
                                                    const query::Scope& scope,
                                                    const query::Budget& budget, base::Time now) {
    return store.QueryProjected(base::Context(), ast, scope, budget, now);
  }
  static base::Result<query::Result> QueryRawCandidate(Store& store, const query::AST& ast,
                                                       const query::Scope& scope,
                                                       const query::Budget& budget,
                                                       base::Time now) {
    return store.QueryRawCandidate(base::Context(), ast, scope, budget, now);
  }
};

}  // namespace skelmir::storage

namespace skelmir::storage::testing {

// 2026-03-04T05:06:07Z.
base::Time TestNow();

model::Scope TestScope(const std::string& organization = "org-1");

// A logs batch of `records` records, all at TestNow() minus one second.
model::Batch LogBatch(const std::string& source, const std::string& stream, uint64_t sequence,
                      int records = 1, const std::string& body = "hello");

// The canonical body and its envelope.
struct Framed {
  std::string body;
  model::BatchEnvelope envelope;
};
Framed Frame(const model::Batch& batch);

// Opens a store (failing the test on error).
std::unique_ptr<Store> OpenStore(const std::string& root);

// Creates an active source and returns its credential.
std::string AddSource(Store& store, const std::string& source_id,
                      const model::Scope& scope = TestScope());

// Runs one SQL query on the data directory's control database through its
// own connection and returns the rows, each column as text ("NULL" for a
// NULL), columns joined by "|".
std::vector<std::string> QueryControl(const std::string& root, const std::string& sql);

// Every regular file under root/raw (hot segment files), sorted.
std::vector<std::string> RawFiles(const std::string& root);

}  // namespace skelmir::storage::testing

#endif  // SKELMIR_STORAGE_STORAGE_TESTUTIL_H_
