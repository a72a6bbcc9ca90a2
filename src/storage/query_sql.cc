// Projection SQL: the statement text, its typed arguments and row decoding.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/json_reader.h"
#include "base/numbers.h"
#include "query/errors.h"
#include "schema/descriptor.h"
#include "storage/projection_versions.h"
#include "storage/query_records.h"

namespace skelmir::storage {
namespace {

// The numeric types share one treatment: skelmir_number() around the JSON value, value_number in
// the version table, and a finite double when the filter text is no 64-bit integer.
bool NumericType(std::string_view type) {
  return type == schema::kTypeInteger || type == schema::kTypeFloat ||
         type == schema::kTypeDuration;
}

// Columns whose empty text the matcher reads as an absent field.
bool EmptyMeansAbsent(std::string_view field) {
  // These names have to stay in step with the branches of ProjectedRecord::Field that go through
  // its text helper. If name were missing here, the filter `name != x` would select rows whose
  // name is '', although Field reports no name for them.
  static constexpr std::string_view kTextColumns[] = {
      "body",      "name",      "severity",   "trace_id",       "span_id",   "correlation_id",
      "source.id", "stream.id", "project.id", "environment.id", "service.id"};
  return std::find(std::begin(kTextColumns), std::end(kTextColumns), field) !=
         std::end(kTextColumns);
}

// Clamps upwards only, which suits adding 1 to a limit: 10 gives 11, and INT64_MAX stays INT64_MAX
// where a plain signed sum would be undefined behaviour. An underflow would come back as INT64_MAX
// too, so do not use it to subtract.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return INT64_MAX;
  return sum;
}

}  // namespace

// Looks the field up by its canonical name, so an alias reaches the same member. nullopt means
// absent: an empty text column, a missing value, a timestamp that cannot be formatted, or an
// attribute the map does not hold.
std::optional<std::string> ProjectedRecord::Field(std::string_view field) const {
  const std::string_view canonical = query::CanonicalField(field);
  auto text = [](const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    return v;
  };
  if (canonical == "body") return text(body);
  if (canonical == "name") return text(name);
  if (canonical == "severity") return text(severity);
  if (canonical == "trace_id") return text(trace_id);
  if (canonical == "span_id") return text(span_id);
  if (canonical == "correlation_id") return text(correlation_id);
  if (canonical == "source.id") return text(source_id);
  if (canonical == "stream.id") return text(stream_id);
  if (canonical == "project.id") return text(project_id);
  if (canonical == "service.id") return text(service_id);
  if (canonical == "environment.id") return text(environment_id);
  if (canonical == "value") {
    if (!value) return std::nullopt;
    return base::FormatG(*value);
  }
  if (canonical == "timestamp") {
    auto formatted = timestamp.UTC().FormatRFC3339Nano();
    if (!formatted) return std::nullopt;
    return *formatted;
  }
  if (!attributes) return std::nullopt;
  auto it = attributes->find(std::string(canonical));
  if (it == attributes->end()) return std::nullopt;
  // Unlike a text column, an attribute that is present with empty text is returned as an empty
  // string, not as absent.
  return it->second;
}

// Binds in vector order, so args must list the values in the order their `?` marks appear in the
// statement text. The first failure is returned at once and leaves the earlier parameters bound.
base::Status BindSqlValues(base::Statement& st, const std::vector<SqlValue>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to index 1.
    const int index = static_cast<int>(i) + 1;
    base::Status s;
    if (const auto* text = std::get_if<std::string>(&args[i])) {
      s = st.BindText(index, *text);
    } else if (const auto* integer = std::get_if<int64_t>(&args[i])) {
      s = st.BindInt64(index, *integer);
    } else {
      s = st.BindDouble(index, std::get<double>(args[i]));
    }
    if (!s) return s;
  }
  return base::Ok();
}

// Every condition opens with " AND ", so sql must already hold a WHERE condition. Ids are bound,
// but column_prefix goes into the text as it stands. An empty id sets no restriction at its level:
// a scope with only environment_id "prod" adds " AND o.environment_id=?" and one argument.
void AppendScopeConditions(std::string& sql, std::vector<SqlValue>& args, const query::Scope& scope,
                           std::string_view column_prefix) {
  const std::pair<const char*, const std::string*> levels[] = {
      {"project_id", &scope.project_id},
      {"environment_id", &scope.environment_id},
      {"service_id", &scope.service_id}};
  for (const auto& [column, id] : levels) {
    if (id->empty()) continue;
    sql += " AND ";
    sql += column_prefix;
    sql += column;
    sql += "=?";
    args.push_back(*id);
  }
}

// True when the ORDER BY that ProjectionSelection writes is also the order the query asks for. A
// listing without a sort counts as newest first.
bool NewestFirstListing(const query::AST& ast) {
  if (ast.summary) return false;
  if (!ast.sort) return true;
  return query::CanonicalField(ast.sort->field) == "timestamp" && ast.sort->descending;
}

// Tells whether the statement's rows can be used in order and cut short. A `=~` filter rules that
// out because it is not part of the SQL: under a LIMIT, rows that fail the pattern would use up
// the count and later matches would be lost.
bool StreamQuery(const query::AST& ast) {
  if (!NewestFirstListing(ast)) return false;
  return std::none_of(ast.filters.begin(), ast.filters.end(),
                      [](const query::Filter& f) { return f.op == "=~"; });
}

// Returns the index for INDEXED BY, or "" for no hint. SQLite refuses to prepare a statement whose
// named index does not exist or cannot be used, so return a name only where the WHERE clause gives
// that index something to work with. Identifier equality is tried over all filters first, so
// `severity == error` ahead of a trace_id lookup still picks observations_trace.
std::string SummaryProjectionIndex(const query::AST& ast) {
  // An identifier lookup names its own index whatever the shape: a listing
  // would otherwise walk the time index newest first.
  for (const query::Filter& f : ast.filters) {
    if (f.op != "==") continue;
    const std::string_view field = query::CanonicalField(f.field);
    if (field == "trace_id") return "observations_trace";
    if (field == "span_id") return "observations_span";
    if (field == "correlation_id") return "observations_correlation";
  }
  if (!ast.summary) return "";
  for (const query::Filter& f : ast.filters) {
    // A pattern is not in the SQL and `!=` gives no range to seek, so neither can drive an index.
    // Among the other filters the first in query order decides, not the order of the tests below.
    if (f.op == "=~" || f.op == "!=") continue;
    const std::string_view field = query::CanonicalField(f.field);
    if (field == "name") return "observations_name";
    if (field == "value") return "observations_value";
    if (field == "severity") return "observations_severity";
    if (field == "http.route") return "observations_http_route";
  }
  return "";
}

// The returned args fill the placeholders inside the returned sql and must be bound before the
// value it is compared with. Plain columns need none; an attribute needs one, its JSON path.
FieldExpression SqlFieldExpression(std::string_view field, std::string_view type) {
  static constexpr std::string_view kColumns[] = {
      "body", "name", "value", "severity", "trace_id", "span_id", "correlation_id", "timestamp"};
  for (std::string_view column : kColumns) {
    if (field == column) return {"o." + std::string(column), {}};
  }
  if (field == "source.id") return {"o.source_id", {}};
  if (field == "stream.id") return {"o.stream_id", {}};
  if (field == "project.id") return {"o.project_id", {}};
  if (field == "environment.id") return {"o.environment_id", {}};
  if (field == "service.id") return {"o.service_id", {}};
  // The path is written out rather than bound, because SQLite uses an index on an expression only
  // when the query spells the same expression, and SummaryProjectionIndex can name
  // observations_http_route for this field.
  if (field == "http.route") return {"json_extract(o.attributes_json,'$.\"http.route\"')", {}};
  // Attribute values are stored as texts: typed fields are read as the
  // matcher reads them (so that "1000" is above "500", "500abc" is no
  // number and "True" is true), never by a cast that takes a prefix.
  std::string expr = "json_extract(o.attributes_json,?)";
  if (NumericType(type)) {
    expr = "skelmir_number(" + expr + ")";
  } else if (type == schema::kTypeBoolean) {
    expr = "skelmir_flag(" + expr + ")";
  } else if (type == schema::kTypeTime) {
    expr = "skelmir_instant(" + expr + ")";
  }
  // The quotes make the whole name one key. For http.status_code the bound path is
  // $."http.status_code"; unquoted, the dot would look for status_code inside an object called
  // http.
  return {std::move(expr), {std::string("$.\"") + std::string(field) + "\""}};
}

// Turns filter text into the value that the field's SQL expression is compared with. The kind
// matters as well as the content: SQLite sorts every number below every text, so 500 bound as text
// would not compare by size with a number.
base::Result<SqlValue> TypedFilterValue(std::string_view value, std::string_view type) {
  if (type == schema::kTypeTime) {
    auto t = base::ParseRFC3339(value);
    if (!t) return base::Fail(query::ErrValueType);
    // 2024-05-01T12:00:00+02:00 becomes 2024-05-01T10:00:00.000000000Z. One zone and a fixed width
    // make text order equal to time order.
    return SqlValue(t->UTC().FormatStorage());
  }
  if (type == schema::kTypeInteger) {
    // Integers are tried first because a double cannot hold every integer above 2^53. A miss is no
    // error yet: 5.0, and 9223372036854775808, which is one above INT64_MAX, fall through to the
    // double below.
    if (auto i = base::ParseInt(value, 10, 64); i) return SqlValue(*i);
  }
  if (NumericType(type)) {
    auto f = base::ParseFloat64(value);
    // SQLite turns a bound NaN into NULL, and a comparison with NULL holds for no row, so the
    // query gets an error here instead of an empty result.
    if (!f || !std::isfinite(*f)) return base::Fail(query::ErrValueType);
    return SqlValue(*f);
  }
  if (type == schema::kTypeBoolean) {
    auto b = base::ParseBool(value);
    if (!b) return base::Fail(query::ErrValueType);
    return SqlValue(int64_t{*b ? 1 : 0});
  }
  return SqlValue(std::string(value));
}

// Scan reads these columns by number through ProjectedColumn, so a column added, dropped or moved
// here needs the same change there.
const char kProjectedColumns[] =
    "o.project_id,o.environment_id,o.service_id,o.source_id,o.stream_id,o.sequence,"
    "o.record_index,o.signal,o.timestamp,o.name,o.severity,o.body,o.value,o.trace_id,o.span_id,"
    "o.correlation_id,o.attributes_json";

// Filters come in any order, but joins stand before WHERE in the text, so each kind gathers its
// text and arguments apart. The final argument order is joins, organization, signal, scope ids,
// window start, filter clauses, limit, matching the `?` marks from left to right. One filter that
// cannot be translated fails the whole selection.
base::Result<ProjectionStatement> ProjectionSelection(const query::Scope& scope,
                                                      const query::AST& ast,
                                                      const query::Registry* registry,
                                                      int64_t active_version, base::Time now) {
  std::string joins;
  std::vector<SqlValue> join_args;
  std::string clauses;
  std::vector<SqlValue> clause_args;
  int join_count = 0;
  for (const query::Filter& f : ast.filters) {
    // Skipped before its value is typed, so a pattern on a numeric field is not refused for not
    // being a number. The rows returned still have to be matched against it.
    if (f.op == "=~") continue;
    const std::string field(query::CanonicalField(f.field));
    const query::ResolvedDescriptor resolved =
        query::ResolveDescriptor(ast.signal, field, registry);
    const schema::Descriptor& d = resolved.descriptor;
    auto typed = TypedFilterValue(f.value, d.type);
    if (!typed) return base::Fail(typed.error());
    std::string op;
    // The operator is pasted into the text, so only the ones listed here get through.
    if (f.op == "==") {
      op = "=";
    } else if (f.op == "!=" || f.op == ">" || f.op == ">=" || f.op == "<" || f.op == "<=") {
      op = f.op;
    } else {
      return base::Fail(query::ErrValueType);
    }
    const bool builtin = query::BuiltinDescriptor(ast.signal, field).has_value();
    // A join is used only for a known field outside the built-in set that declares an index, with
    // an active version of at least 2. With shard declared "exact", version 1 gives a WHERE clause
    // on the JSON and version 3 a join.
    if (resolved.unknown || builtin || d.index == schema::kIndexNone || active_version < 2) {
      // Time bounds are written in the nine-digit storage form, as the
      // timestamp column and skelmir_instant() hold them.
      FieldExpression expr = SqlFieldExpression(field, d.type);
      clauses += " AND " + expr.sql + op + "?";
      // The matcher reads an empty column as absent: it never holds.
      if (EmptyMeansAbsent(field)) clauses += " AND " + expr.sql + "<>''";
      // The path argument goes first because its `?` lies inside the expression, left of the
      // compared one. Repeating expr.sql for the empty-text test adds no placeholder, as those
      // columns have none.
      for (SqlValue& a : expr.args) clause_args.push_back(std::move(a));
      clause_args.push_back(std::move(*typed));
      continue;
    }
    auto table = ProjectionIndexTable(active_version);
    if (!table) return base::Fail(table.error());
    // Each joined filter gets its own alias, idx0, idx1 and so on, so two bounds on one field are
    // two separate joins.
    const std::string n = "idx" + std::to_string(join_count++);
    const std::string column = NumericType(d.type) ? "value_number" : "value_text";
    // This is an inner join, so a record with no row for the field is dropped, even under `!=`.
    // Two matching rows for the same record and field would return that record twice.
    joins += " JOIN " + *table + " " + n + " ON " + n + ".signal=o.signal AND " + n +
             ".field=? AND " + n + ".source_id=o.source_id AND " + n +
             ".stream_id=o.stream_id AND " + n + ".sequence=o.sequence AND " + n +
             ".record_index=o.record_index AND " + n + "." + column + op + "?";
    join_args.push_back(d.field);
    // TypedFilterValue gave 1 or 0, which suits skelmir_flag() but not value_text: a filter value
    // of T is 1 at this point and is bound as "true".
    if (d.type == schema::kTypeBoolean) {
      // The index holds a boolean as the text "true" or "false".
      typed = SqlValue(std::string(std::get<int64_t>(*typed) != 0 ? "true" : "false"));
    }
    join_args.push_back(std::move(*typed));
  }

  ProjectionStatement out;
  out.sql = std::string("SELECT ") + kProjectedColumns + " FROM observations o";
  // SQLite accepts INDEXED BY only right after the table and its alias, so it has to go in ahead
  // of the joins.
  if (std::string index = SummaryProjectionIndex(ast); !index.empty()) {
    out.sql += " INDEXED BY " + index;
  }
  out.sql += joins;
  out.sql += " WHERE o.organization_id=? AND o.signal=?";
  out.args = std::move(join_args);
  out.args.push_back(scope.organization_id);
  out.args.push_back(ast.signal);
  AppendScopeConditions(out.sql, out.args, scope, "o.");
  // A window of zero sets no lower bound. There is no upper bound either, so records stamped later
  // than now are selected too.
  if (ast.window > 0) {
    out.sql += " AND o.timestamp>=?";
    out.args.push_back(now.UTC().Add(-ast.window).FormatStorage());
  }
  out.sql += clauses;
  for (SqlValue& a : clause_args) out.args.push_back(std::move(a));
  if (!ast.summary) {
    // SortRawQueryRecords uses the same keys in the same directions; change both together. A
    // listing with another sort also gets this order, and no LIMIT, so it has to be sorted again
    // afterwards.
    out.sql +=
        " ORDER BY o.timestamp DESC,o.source_id,o.stream_id,o.sequence DESC,o.record_index DESC";
  }
  // Every filter but `=~` is applied exactly above, so a stream query's
  // rows past limit+1 cannot be needed.
  if (StreamQuery(ast)) {
    out.sql += " LIMIT ?";
    out.args.push_back(SaturatingAdd(ast.limit, 1));
  }
  return out;
}

namespace {

// The projection statement's columns, in its SELECT order.
enum ProjectedColumn {
  // Counted from zero like SQLite's result columns, so kNameColumn is 9. The numbers also serve as
  // bit positions in RecordFields::text_columns, so text columns must stay below 32.
  kProjectColumn,
  kEnvironmentColumn,
  kServiceColumn,
  kSourceColumn,
  kStreamColumn,
  kSequenceColumn,
  kRecordIndexColumn,
  kSignalColumn,
  kTimestampColumn,
  kNameColumn,
  kSeverityColumn,
  kBodyColumn,
  kValueColumn,
  kTraceColumn,
  kSpanColumn,
  kCorrelationColumn,
  kAttributesColumn,
};

// The text columns a field names, as Field reads them.
struct TextColumn {
  ProjectedColumn column;
  std::string_view field;
  std::string ProjectedRecord::*member;
};
// Signal and timestamp are not listed because Scan decodes them for every row, whatever was
// requested. The field names must be canonical, since SummaryRecordFields compares them with
// canonical names.
constexpr TextColumn kTextColumns[] = {
    {kProjectColumn, "project.id", &ProjectedRecord::project_id},
    {kEnvironmentColumn, "environment.id", &ProjectedRecord::environment_id},
    {kServiceColumn, "service.id", &ProjectedRecord::service_id},
    {kSourceColumn, "source.id", &ProjectedRecord::source_id},
    {kStreamColumn, "stream.id", &ProjectedRecord::stream_id},
    {kNameColumn, "name", &ProjectedRecord::name},
    {kSeverityColumn, "severity", &ProjectedRecord::severity},
    {kBodyColumn, "body", &ProjectedRecord::body},
    {kTraceColumn, "trace_id", &ProjectedRecord::trace_id},
    {kSpanColumn, "span_id", &ProjectedRecord::span_id},
    {kCorrelationColumn, "correlation_id", &ProjectedRecord::correlation_id},
};

// Decodes the row; with `fields`, only the text columns and attributes
// they name.
base::Result<ScannedRecord> Scan(const base::Statement& st, const RecordFields* fields) {
  ScannedRecord out;
  ProjectedRecord& r = out.record;
  for (const TextColumn& c : kTextColumns) {
    // The shift binds tighter than the mask: name is column 9, so bit 9 (512) requests it.
    if (fields == nullptr || (fields->text_columns >> c.column & 1) != 0) {
      r.*c.member = st.ColumnText(c.column);
    }
  }
  r.sequence = static_cast<uint64_t>(st.ColumnInt64(kSequenceColumn));
  r.record_index = st.ColumnInt64(kRecordIndexColumn);
  r.signal = st.ColumnText(kSignalColumn);
  if (!st.IsNull(kValueColumn)) r.value = st.ColumnDouble(kValueColumn);
  // Sizes are summed for the columns left undecoded too, so a row reports the same scan_bytes
  // under both scans. A row with 200 bytes in these columns counts 264.
  int64_t bytes = 64;
  for (int column :
       {kProjectColumn, kEnvironmentColumn, kServiceColumn, kSourceColumn, kStreamColumn,
        kSignalColumn, kTimestampColumn, kNameColumn, kSeverityColumn, kBodyColumn, kTraceColumn,
        kSpanColumn, kCorrelationColumn, kAttributesColumn}) {
    bytes += st.ColumnBytes(column);
  }
  out.scan_bytes = bytes;
  auto t = base::ParseRFC3339(st.ColumnTextView(kTimestampColumn));
  if (!t) return base::Fail(t.error());
  r.timestamp = *t;
  // Created even when the stored JSON is null, so a scanned record has an empty map rather than a
  // null pointer.
  auto attributes = std::make_shared<Attributes>();
  auto doc = base::JsonDocument::Parse(st.ColumnTextView(kAttributesColumn));
  if (!doc) return base::Fail("invalid projected attributes");
  const base::JsonValue root = doc->root();
  if (!root.IsNull()) {
    if (root.type() != base::JsonType::kObject) return base::Fail("invalid projected attributes");
    auto s =
        root.ForEachMember([&](std::string_view key, const base::JsonValue& v) -> base::Status {
          // Read before the name is looked up, so a value that is not text fails the row even when
          // that attribute was not requested.
          auto text = v.GetString();
          if (!text) return base::Fail("invalid projected attributes");
          if (fields == nullptr ||
              std::find(fields->names.begin(), fields->names.end(), key) != fields->names.end()) {
            (*attributes)[std::string(key)] = std::string(*text);
          }
          return base::Ok();
        });
    if (!s) return base::Fail("invalid projected attributes");
  }
  r.attributes = std::move(attributes);
  return out;
}

}  // namespace

base::Result<ScannedRecord> ScanProjected(const base::Statement& st) { return Scan(st, nullptr); }

// Gathers each field once, in canonical form. Text columns go into names as well as the bit mask,
// while value and timestamp need no bit because Scan always decodes them.
RecordFields SummaryRecordFields(const query::AST& ast) {
  RecordFields fields;
  auto add = [&](std::string_view field) {
    // An aggregate such as count() may name no field.
    if (field.empty()) return;
    const std::string canonical(query::CanonicalField(field));
    if (std::find(fields.names.begin(), fields.names.end(), canonical) != fields.names.end()) {
      return;
    }
    for (const TextColumn& c : kTextColumns) {
      if (c.field == canonical) fields.text_columns |= uint32_t{1} << c.column;
    }
    fields.names.push_back(canonical);
  };
  for (const query::Filter& f : ast.filters) add(f.field);
  if (ast.summary) {
    for (const std::string& g : ast.summary->group_by) add(g);
    for (const query::Aggregate& a : ast.summary->aggregates) add(a.field);
  }
  return fields;
}

// Text columns and attributes outside `fields` are left empty, and Field then reports them as
// absent, so read only requested fields from the result.
base::Result<ScannedRecord> ScanProjectedFields(const base::Statement& st,
                                                const RecordFields& fields) {
  return Scan(st, &fields);
}

// Gives a batch entry the same shape as a scanned row. batch must not be null and index must be
// below records.size(); neither is checked.
ProjectedRecord RawRecord(size_t index, const RawScope& scope,
                          const std::shared_ptr<const model::Batch>& batch) {
  const model::Observation& o = batch->records[index];
  ProjectedRecord r;
  r.project_id = scope.project_id;
  r.environment_id = scope.environment_id;
  r.service_id = scope.service_id;
  r.source_id = scope.source_id;
  r.stream_id = scope.stream_id;
  r.sequence = batch->sequence;
  r.record_index = static_cast<int64_t>(index);
  r.signal = batch->signal;
  r.timestamp = o.timestamp.UTC();
  r.name = o.name;
  r.severity = o.severity;
  r.body = o.body;
  r.value = o.value;
  r.trace_id = o.trace_id;
  r.span_id = o.span_id;
  r.correlation_id = o.correlation_id;
  // This pointer aims into the batch and shares its ownership: the map is not copied, and the
  // whole batch stays in memory as long as any record made from it.
  r.attributes = std::shared_ptr<const Attributes>(batch, &o.attributes);
  return r;
}

// Within one stream, at equal timestamps, sequence 8 comes before 7. Records equal in all five
// keys keep their incoming order.
void SortRawQueryRecords(std::vector<ProjectedRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const ProjectedRecord& a, const ProjectedRecord& b) {
                     if (int c = a.timestamp.Compare(b.timestamp); c != 0) return c > 0;
                     if (a.source_id != b.source_id) return a.source_id < b.source_id;
                     if (a.stream_id != b.stream_id) return a.stream_id < b.stream_id;
                     if (a.sequence != b.sequence) return a.sequence > b.sequence;
                     return a.record_index > b.record_index;
                   });
}

}  // namespace skelmir::storage
