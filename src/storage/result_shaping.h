// Result shaping: the typed columns of an answer, rows of canonical texts,
// in-memory summaries with their aggregates, row ordering and the finishing
// step (limit, truncation, duration) shared by every route that reads
// records. Pure functions; thread-safe.
#ifndef SKELMIR_STORAGE_RESULT_SHAPING_H_
#define SKELMIR_STORAGE_RESULT_SHAPING_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "query/ast.h"
#include "query/catalogue.h"
#include "query/result.h"
#include "storage/query_records.h"

namespace skelmir::storage {

using Cell = std::optional<std::string>;

// With a summary: window_start (when bucketed), the group-by fields, the
// aggregates; without: timestamp, service.id, name, the signal's own
// fields, then every referenced field, each canonical name once.
base::Result<std::vector<query::Column>> ResultColumns(const query::Registry* registry,
                                                       const query::AST& ast);

// A cell's canonical text for its column type; nullopt when it does not
// read as that type.
Cell CanonicalResultValue(std::string_view text, std::string_view type);

// "-1:" for a null, else "<byte length>:<bytes>", concatenated.
std::string GroupKey(const std::vector<Cell>& values);

// One row per record, cells typed by the columns, charging `used` (bytes)
// with each row against `max_memory`. Error: query::ErrBudgetExceeded.
base::Result<std::vector<query::Row>> MaterializeRecords(
    const std::vector<ProjectedRecord>& records, const std::vector<query::Column>& columns,
    int64_t& used, int64_t max_memory);

// Groups and aggregates records one at a time, in the order they are added,
// holding only the groups and the values percentiles need, and charging
// `used` (bytes) with them against `max_memory`. The answer is the same
// whether records come from a list or a scan. Errors of Add and Finish:
// query::ErrValueType (aggregate over a non-numeric field),
// query::ErrBudgetExceeded, "summary result shape is invalid".
// Not thread-safe; `columns`, `registry`, `ast` and `used` must outlive it.
class RecordSummarizer {
 public:
  RecordSummarizer(const std::vector<query::Column>& columns, const query::Registry* registry,
                   const query::AST& ast, int64_t& used, int64_t max_memory);
  RecordSummarizer(const RecordSummarizer&) = delete;
  RecordSummarizer& operator=(const RecordSummarizer&) = delete;
  ~RecordSummarizer();

  [[nodiscard]] base::Status Add(const ProjectedRecord& record);
  // The rows in group-key order; call once, after the last Add.
  base::Result<std::vector<query::Row>> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Groups and aggregates records, charging `used` (bytes) against
// `max_memory`. Errors: as RecordSummarizer's.
base::Result<std::vector<query::Row>> SummarizeRecords(const std::vector<ProjectedRecord>& records,
                                                       const std::vector<query::Column>& columns,
                                                       const query::Registry* registry,
                                                       int64_t& used, const query::AST& ast,
                                                       int64_t max_memory);

// The text of one in-memory aggregate; nullopt for no value.
Cell AggregateValue(std::string_view function, int64_t count, std::vector<double> values,
                    double sum, double min, double max);

// 0.5, 0.95 and 0.99 for p50, p95 and p99; nullopt for other functions.
std::optional<double> PercentileFraction(std::string_view function);

// Orders rows stably by a column: parsable cells in the requested direction,
// then unparsable ones, then nulls. "query sort field is unavailable" when
// no column matches.
base::Status SortRows(std::vector<query::Row>& rows, const std::vector<query::Column>& columns,
                      std::string_view sort_field, bool descending);

// Typed comparison of two non-null cells: the order (-1, 0, 1) when both
// parse, and which of them parse.
struct TypedOrder {
  int order = 0;
  bool a_parses = false;
  bool b_parses = false;
};
TypedOrder CompareTyped(std::string_view a, std::string_view b, std::string_view type);

// The last step of the record-reading routes: summary or rows, sort, limit
// (setting truncated) and duration_ns since `start`.
base::Status FinishQueryResult(const std::vector<ProjectedRecord>& records,
                               const query::Registry* registry, int64_t& used,
                               query::Result& result, const query::AST& ast, int64_t max_memory,
                               std::chrono::steady_clock::time_point start);

// The end of every route: the optional sort, the cut to the limit (setting
// truncated) and duration_ns since `start`.
base::Status SortLimitAndTime(query::Result& result, const query::AST& ast,
                              std::chrono::steady_clock::time_point start);

// A result holding the plan and the tree's columns, with no rows yet.
base::Result<query::Result> StartQueryResult(const query::Registry* registry, const query::AST& ast,
                                             query::Explain plan);

// The deadline context of one query's read: the caller's context limited
// to the budget's duration, released on destruction. Not copyable.
class QueryDeadline {
 public:
  QueryDeadline(const base::Context& parent, base::Duration max_duration);
  ~QueryDeadline() { cancel_(); }
  QueryDeadline(const QueryDeadline&) = delete;
  QueryDeadline& operator=(const QueryDeadline&) = delete;
  const base::Context& context() const { return context_; }

 private:
  base::Context context_;
  base::CancelFunc cancel_;
};

// The error of a read that failed under a query's deadline context:
// query::ErrBudgetExceeded once the context has ended, else
// "query projection: <cause>".
base::Error QueryExecutionError(const base::Context& deadline, const base::Error& cause);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_RESULT_SHAPING_H_
