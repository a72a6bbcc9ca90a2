// The assisted query builder: pipe-query text from a fixed set of bounded
// choices (signal, lookback, one optional filter, one optional summary and
// a row limit). The saved-query "Build a query" form and the widget
// builder's guided mode both use it.
//
//   AssistedQueryInput in{.signal = "logs", .window = "1h", .limit = "50",
//                         .filter_operator = "==", .aggregate = "none"};
//   BuildAssistedQuery(in, 1000) == "logs | window 1h | limit 50"
//
// Pure; safe from any thread.
#ifndef SKELMIR_HTTPSERVER_ASSISTED_QUERY_H_
#define SKELMIR_HTTPSERVER_ASSISTED_QUERY_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "httpserver/form.h"

namespace skelmir::httpserver {

// The choices, as the forms send them. Empty means "not chosen" for the
// optional ones (filter field and value, aggregate field, grouping, bucket).
struct AssistedQueryInput {
  std::string signal;           // logs, metrics, traces, deployments
  std::string window;           // 15m, 1h, 6h, 24h, 168h
  std::string limit;            // 10, 20, 50, 100, 250 (and at most the row cap)
  std::string filter_operator;  // == != >= <= > <  (required even without a filter)
  std::string filter_field;
  std::string filter_value;     // 1 to 256 bytes of UTF-8 without NUL, with a field
  std::string aggregate;        // none, count, min, max, sum, avg, p50, p95, p99
  std::string aggregate_field;  // value, duration, status (not for count)
  std::string group_by;
  std::string bucket;           // 1m, 5m, 15m, 1h
};

// The refusals, in the order the choices are checked. A text that does not
// parse returns the parser's own error instead.
inline const base::Error ErrAssistedSignal = base::Error::New("unsupported signal");
inline const base::Error ErrAssistedWindow = base::Error::New("unsupported window");
inline const base::Error ErrAssistedLimit = base::Error::New("unsupported limit");
inline const base::Error ErrAssistedOperator = base::Error::New("invalid filter comparison");
inline const base::Error ErrAssistedFilter = base::Error::New("invalid filter");
inline const base::Error ErrAssistedFilterField =
    base::Error::New("filter value requires a field");
inline const base::Error ErrAssistedSummaryOptions =
    base::Error::New("summary options require an aggregate");
inline const base::Error ErrAssistedSummary = base::Error::New("invalid summary");
inline const base::Error ErrAssistedCountField = base::Error::New("count accepts no field");
inline const base::Error ErrAssistedNumericField =
    base::Error::New("numeric aggregate field required");

// The choices of a form: the first value of each field, "" when absent.
AssistedQueryInput AssistedQueryInputFromForm(const FormValues& form);

// The query text "<signal>[ | where <field> <op> "<value>"] | window <w>
// [ | summarize <call>[ by <group>, window(<bucket>)]] | limit <n>",
// returned only after it parsed with `max_rows` as the row cap. Choices are
// compared exactly (case-sensitive); a limit must be one of the five texts
// and at most `max_rows`. The filter value is always a quoted literal in
// which every '|' is written as \u007c, so a value can never add a stage.
base::Result<std::string> BuildAssistedQuery(const AssistedQueryInput& input, int64_t max_rows);
base::Result<std::string> BuildAssistedQuery(const FormValues& form, int64_t max_rows);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_ASSISTED_QUERY_H_
