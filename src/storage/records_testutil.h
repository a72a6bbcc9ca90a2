// Fixtures of the tests of saved queries, alert rules and incidents.
#ifndef SKELMIR_STORAGE_RECORDS_TESTUTIL_H_
#define SKELMIR_STORAGE_RECORDS_TESTUTIL_H_

#include <map>
#include <mutex>
#include <string>

#include "storage/records.h"
#include "storage/store.h"

namespace skelmir::storage::testing {

// A query engine that answers each organization's queries with a set
// number of rows (0 by default), or fails for the organizations in
// `failing`. Thread-safe.
class FakeAlertEngine : public AlertQueryEngine {
 public:
  void SetRows(const std::string& organization_id, int64_t rows);
  void SetFailing(const std::string& organization_id, bool failing);
  int calls() const;

  base::Result<query::Result> Query(const base::Context& ctx, const query::AST& ast,
                                    const query::Scope& scope, const query::Budget& budget,
                                    base::Time now) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> rows_;
  std::map<std::string, bool> failing_;
  int calls_ = 0;
};

// A valid input for a saved query "logs | limit 10" named `name`.
SavedQueryInput QueryInput(const std::string& organization_id, const std::string& name);

// Saves a query and an enabled rule over it (1 row needed, `consecutive`
// matches, 15 s), failing the test on error; returns the rule.
AlertRule AddRule(Store& store, const std::string& organization_id, const std::string& name,
                  int64_t consecutive, base::Time now);

}  // namespace skelmir::storage::testing

#endif  // SKELMIR_STORAGE_RECORDS_TESTUTIL_H_
