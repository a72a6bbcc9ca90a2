// The answer to one query: the plan it ran under, typed columns, rows of
// nullable texts and execution statistics. Query execution fills it; this
// file owns its JSON form. Plain values; thread-compatible.
#ifndef SKELMIR_QUERY_RESULT_H_
#define SKELMIR_QUERY_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/plan.h"
#include "schema/descriptor.h"

namespace skelmir::query {

struct Column {
  std::string field;
  schema::Type type;
  std::string unit;  // left out of JSON when empty
  bool operator==(const Column&) const = default;
};

// One value per column; nullopt where the value is absent.
struct Row {
  std::vector<std::optional<std::string>> values;
  bool operator==(const Row&) const = default;
};

struct Statistics {
  int64_t scanned_rows = 0;
  int64_t matched_rows = 0;
  int64_t scanned_bytes = 0;
  int64_t duration_ns = 0;
  bool truncated = false;
  bool approximate = false;  // written only when true
  bool operator==(const Statistics&) const = default;
};

struct Result {
  int64_t version = 1;
  Explain explain;
  std::vector<Column> columns;
  std::vector<Row> rows;
  Statistics stats;
  bool operator==(const Result&) const = default;

  // {"version":1,"explain":{...},"columns":[...],"rows":[["a",null]],
  //  "statistics":{...}}: each row is written as its list of values.
  void WriteJson(base::JsonWriter& w) const;
  std::string ToJson() const;
};

}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_RESULT_H_
