// The syntax tree of a query, its validation and its JSON form.
//
//   logs | where name == "caddy.http.request" | window 6h
//        | summarize count() by status, window(5m) | limit 250
//
// A tree names one signal, the filters that must all hold, an optional sort,
// an optional summary, a row limit and the window and bucket durations. The
// durations travel in JSON only as the texts they were written with; whoever
// reads a tree from JSON re-derives them (DecodeAST does). Trees are plain
// values; every function here is pure and thread-safe.
#ifndef SKELMIR_QUERY_AST_H_
#define SKELMIR_QUERY_AST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "model/batch.h"

namespace skelmir::base {
class JsonWriter;
}

namespace skelmir::query {

inline constexpr int64_t kMaxFilters = 16;
inline constexpr size_t kMaxFilterValueBytes = 4096;
inline constexpr size_t kMaxPatternBytes = 512;
inline constexpr int64_t kMaxAggregates = 16;
inline constexpr int64_t kMaxGroupBy = 16;
// Windows and buckets lie between 1 s and 87,600 h.
inline constexpr base::Duration kMinWindow = base::kSecond;
inline constexpr base::Duration kMaxWindow = 87600 * base::kHour;

struct Filter {
  std::string field;  // as written; aliases resolve later
  std::string op;     // == != < <= > >= =~
  std::string value;
  bool operator==(const Filter&) const = default;
};

struct Sort {
  std::string field;  // a field name or an aggregate's alias
  bool descending = false;
  bool operator==(const Sort&) const = default;
};

struct Aggregate {
  std::string function;  // count, sum, avg, min, max, p50, p95, p99
  std::string field;     // empty for count
  std::string alias;
  bool operator==(const Aggregate&) const = default;
};

struct Summary {
  std::vector<Aggregate> aggregates;
  std::vector<std::string> group_by;
  bool operator==(const Summary&) const = default;
};

struct AST {
  int64_t version = 0;
  model::Signal signal;
  std::vector<Filter> filters;
  std::optional<Sort> sort;
  std::optional<Summary> summary;
  int64_t limit = 0;
  base::Duration window = 0;  // 0 without a window stage
  std::string window_text;    // as written (trimmed)
  base::Duration bucket = 0;  // 0 when the summary is not bucketed
  std::string bucket_text;
  bool operator==(const AST&) const = default;

  // The canonical JSON form; the durations are not written, their texts are.
  void WriteJson(base::JsonWriter& w) const;
  std::string ToJson() const;
};

// 1 to 128 bytes of ASCII letters, digits, '.' and '_'.
bool ValidFieldName(std::string_view name);

// The fixed checks of a finished tree, in order; `max_limit` is the caller's
// row cap. Does not compare texts with durations nor look at descriptors.
base::Status Validate(const AST& ast, int64_t max_limit);

// How DecodeAST treats members the tree does not declare.
enum class ASTJsonMode {
  kStrict,   // refused at every depth (a submitted tree)
  kLenient,  // ignored (a tree read back from storage)
};

// Reads a tree from its JSON form and re-derives the window and bucket
// durations from their texts. It does not validate the tree: call Validate.
// Errors: "query AST JSON is invalid" (not one well-formed tree of the
// expected shape) and "query AST duration is invalid" (a window or bucket
// text that does not parse).
base::Result<AST> DecodeAST(std::string_view json, ASTJsonMode mode = ASTJsonMode::kStrict);

}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_AST_H_
