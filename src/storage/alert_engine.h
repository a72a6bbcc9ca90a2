// The store's own query execution as the engine of alert evaluation:
//
//   StoreQueryEngine engine(*store);
//   AlertPassResult pass = store->EvaluateDueAlertRules(ctx, engine, budget, now);
//
// Thread-safe as Store::Query is; the store must outlive the engine.
#ifndef SKELMIR_STORAGE_ALERT_ENGINE_H_
#define SKELMIR_STORAGE_ALERT_ENGINE_H_

#include "storage/records.h"
#include "storage/store.h"

namespace skelmir::storage {

class StoreQueryEngine final : public AlertQueryEngine {
 public:
  explicit StoreQueryEngine(Store& store) : store_(store) {}
  base::Result<query::Result> Query(const base::Context& ctx, const query::AST& ast,
                                    const query::Scope& scope, const query::Budget& budget,
                                    base::Time now) override {
    return store_.Query(ctx, ast, scope, budget, now);
  }

 private:
  Store& store_;
};

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_ALERT_ENGINE_H_
