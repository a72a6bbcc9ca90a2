// The working record of every query read path and the SQL that reads
// projected records from an organization's projection database.
//
// A ProjectedRecord comes from a projection row (ScanProjected), from a raw
// or cold segment (RawRecord) or from a metric rollup row; its values are
// read only through Field, which is also the value getter of the in-memory
// filters. Everything here is pure and thread-safe.
#ifndef SKELMIR_STORAGE_QUERY_RECORDS_H_
#define SKELMIR_STORAGE_QUERY_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "model/batch.h"
#include "query/ast.h"
#include "query/catalogue.h"
#include "query/plan.h"

namespace skelmir::storage {

using Attributes = std::map<std::string, std::string>;

struct ProjectedRecord {
  std::string project_id;
  std::string environment_id;
  std::string service_id;
  std::string source_id;
  std::string stream_id;
  uint64_t sequence = 0;
  int64_t record_index = 0;
  std::string signal;
  base::Time timestamp;
  std::string name;
  std::string severity;  // empty when absent
  std::string body;
  std::optional<double> value;
  std::string trace_id;
  std::string span_id;
  std::string correlation_id;
  // Never null once built; raw records share their batch's map.
  std::shared_ptr<const Attributes> attributes;

  // The value of a field (aliases resolved) as text; nullopt when absent.
  std::optional<std::string> Field(std::string_view field) const;
};

// A bound SQL argument: text, integer or real.
using SqlValue = std::variant<std::string, int64_t, double>;
base::Status BindSqlValues(base::Statement& st, const std::vector<SqlValue>& args);

// Appends " AND <prefix>project_id=?" and the like for each scope level the
// scope narrows, with its identifier as the argument.
void AppendScopeConditions(std::string& sql, std::vector<SqlValue>& args, const query::Scope& scope,
                           std::string_view column_prefix);

struct ProjectionStatement {
  std::string sql;
  std::vector<SqlValue> args;
};

// Newest first, no summary: the rows come in timestamp order, so reading may
// stop once the limit is passed.
bool NewestFirstListing(const query::AST& ast);
// A newest-first listing without a `=~` filter: SQL itself is limited.
bool StreamQuery(const query::AST& ast);

// The one SELECT over `observations` for a tree: scope, window and every
// filter but `=~` pushed into SQL, field index JOINs for activated indexed
// fields under versions from 2, a summary index hint and LIMIT limit+1 for a
// stream query. Errors: query::ErrValueType for a filter value that does not
// read as its field's type, and the index table's naming error.
base::Result<ProjectionStatement> ProjectionSelection(const query::Scope& scope,
                                                      const query::AST& ast,
                                                      const query::Registry* registry,
                                                      int64_t active_version, base::Time now);
// The index named by INDEXED BY for a summary query, or empty.
std::string SummaryProjectionIndex(const query::AST& ast);
// The SQL expression of a canonical field and the arguments it needs itself;
// `type` is the field's descriptor type (numeric attributes are cast).
struct FieldExpression {
  std::string sql;
  std::vector<SqlValue> args;
};
FieldExpression SqlFieldExpression(std::string_view canonical_field, std::string_view type);
// A filter value as the typed argument of its descriptor type;
// query::ErrValueType when it does not read as that type.
base::Result<SqlValue> TypedFilterValue(std::string_view value, std::string_view type);

// The columns of `observations o` that ScanProjected reads, in its order,
// joined by commas.
extern const char kProjectedColumns[];

// Decodes the current row of the projection statement; also returns the
// row's scan size. Errors: the timestamp parse error, "invalid projected
// attributes".
struct ScannedRecord {
  ProjectedRecord record;
  int64_t scan_bytes = 0;
};
base::Result<ScannedRecord> ScanProjected(const base::Statement& st);
// What a summary's filters, groups and aggregates read from each record:
// their canonical names, and the projection statement's text columns those
// names stand for (a bit per column). Worked out once per query.
struct RecordFields {
  std::vector<std::string> names;
  uint32_t text_columns = 0;
};
RecordFields SummaryRecordFields(const query::AST& ast);
// As ScanProjected, but the record holds only the text fields and
// attributes `fields` names (the timestamp always): enough for Field of
// those fields. Every attribute is still checked, so the errors and the
// scan size are those of ScanProjected.
base::Result<ScannedRecord> ScanProjectedFields(const base::Statement& st,
                                                const RecordFields& fields);

// The record of observation `index` of a raw batch, its scope from the
// catalogue. The attribute map is shared with `batch`, which must outlive
// the record (it is kept alive through the shared pointer).
struct RawScope {
  std::string project_id;
  std::string environment_id;
  std::string service_id;
  std::string source_id;
  std::string stream_id;
};
ProjectedRecord RawRecord(size_t index, const RawScope& scope,
                          const std::shared_ptr<const model::Batch>& batch);

// Newest first, stably: later timestamp, then smaller source, smaller
// stream, larger sequence, larger record index.
void SortRawQueryRecords(std::vector<ProjectedRecord>& records);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_QUERY_RECORDS_H_
