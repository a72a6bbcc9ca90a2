// Result shaping: columns, canonical cells, summaries, ordering, finishing.

#include "storage/result_shaping.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "base/numbers.h"
#include "base/time.h"
#include "query/errors.h"
#include "schema/descriptor.h"
#include "storage/query_memory.h"

namespace skelmir::storage {
namespace {

// Durations count as numbers here, so they can be aggregated and are sorted by value rather than
// as text.
bool NumericType(std::string_view type) {
  return type == schema::kTypeInteger || type == schema::kTypeFloat ||
         type == schema::kTypeDuration;
}

// NaN and infinities are refused along with text that does not parse: NaN has no place in an
// ordering, and either would spoil a running sum.
std::optional<double> FiniteNumber(std::string_view text) {
  auto f = base::ParseFloat64(text);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  return *f;
}

// A time that cannot be formatted becomes an empty text instead of an error.
std::string TimeText(base::Time t) {
  auto text = t.UTC().FormatRFC3339Nano();
  return text ? *text : std::string();
}

// The zeros in min and max mean nothing until count is at least 1. The list of values is filled
// only for percentiles; the other functions need just the running figures.
struct AggregateState {
  int64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<double> values;
};

// The cells hold the bucket text, if any, followed by the group-by values; the aggregate states
// stand in the same order as the summary's aggregates.
struct SummaryGroup {
  std::string key;
  std::vector<Cell> values;
  std::vector<AggregateState> aggregates;
};

}  // namespace

// The order of the summary columns is a contract with RecordSummarizer, which fills cells by
// position: bucket, group-by fields, aggregates.
base::Result<std::vector<query::Column>> ResultColumns(const query::Registry* registry,
                                                       const query::AST& ast) {
  std::vector<query::Column> columns;
  auto describe = [&](std::string_view field) {
    const schema::Descriptor d = query::ResolveDescriptor(ast.signal, field, registry).descriptor;
    return query::Column{std::string(query::CanonicalField(field)), d.type, d.unit};
  };
  if (ast.summary) {
    if (ast.bucket > 0) columns.push_back({"window_start", std::string(schema::kTypeTime), "s"});
    for (const std::string& field : ast.summary->group_by) columns.push_back(describe(field));
    // An aggregate is a float column whatever its field's type, except count, which is an integer.
    // A p95 over a duration field is thus a float that keeps the field's unit.
    for (const query::Aggregate& a : ast.summary->aggregates) {
      query::Column c{
          a.alias, std::string(a.function == "count" ? schema::kTypeInteger : schema::kTypeFloat),
          ""};
      if (!a.field.empty()) c.unit = describe(a.field).unit;
      columns.push_back(std::move(c));
    }
    return columns;
  }
  std::vector<std::string> fields = {"timestamp", "service.id", "name"};
  if (ast.signal == model::kSignalLogs) {
    fields.push_back("severity");
  } else if (ast.signal == model::kSignalTraces) {
    fields.push_back("trace_id");
    fields.push_back("span_id");
  } else if (ast.signal == model::kSignalMetrics) {
    fields.push_back("value");
  } else if (ast.signal == model::kSignalDeployments) {
    fields.push_back("correlation_id");
  }
  for (std::string& f : query::ReferencedFields(ast)) fields.push_back(std::move(f));
  std::vector<std::string> seen;
  for (const std::string& field : fields) {
    const std::string canonical(query::CanonicalField(field));
    // Names are compared in canonical form and the first occurrence wins, so a referenced field
    // that is already a standard column keeps its early position and is not repeated.
    if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
    seen.push_back(canonical);
    columns.push_back(describe(canonical));
  }
  return columns;
}

// Different spellings of one value must end as the same text, because groups are told apart by
// text. The integers "007" and "7" both give "7", and 2026-01-01T01:00:00+01:00 becomes the same
// UTC instant as 2026-01-01T00:00:00Z.
Cell CanonicalResultValue(std::string_view text, std::string_view type) {
  if (type == schema::kTypeTime) {
    auto t = base::ParseRFC3339(text);
    if (!t) return std::nullopt;
    auto out = t->UTC().FormatRFC3339Nano();
    if (!out) return std::nullopt;
    return *out;
  }
  if (type == schema::kTypeFloat || type == schema::kTypeDuration) {
    auto f = FiniteNumber(text);
    if (!f) return std::nullopt;
    return base::FormatG(*f);
  }
  if (type == schema::kTypeInteger) {
    auto i = base::ParseInt(text, 10, 64);
    if (!i) return std::nullopt;
    return std::to_string(*i);
  }
  if (type == schema::kTypeBoolean) {
    auto b = base::ParseBool(text);
    if (!b) return std::nullopt;
    return std::string(*b ? "true" : "false");
  }
  // Types not handled above are passed on unchanged.
  return std::string(text);
}

// The length prefix keeps neighbouring cells from running together: {"ab","c"} gives "2:ab1:c"
// while {"a","bc"} gives "1:a2:bc". A null, "-1:", also stays distinct from an empty text, "0:".
std::string GroupKey(const std::vector<Cell>& values) {
  std::string key;
  for (const Cell& v : values) {
    if (!v) {
      key += "-1:";
      continue;
    }
    key += std::to_string(v->size());
    key += ':';
    key += *v;
  }
  return key;
}

base::Result<std::vector<query::Row>> MaterializeRecords(
    const std::vector<ProjectedRecord>& records, const std::vector<query::Column>& columns,
    int64_t& used, int64_t max_memory) {
  std::vector<query::Row> rows;
  rows.reserve(records.size());
  for (const ProjectedRecord& r : records) {
    query::Row row;
    row.values.reserve(columns.size());
    for (const query::Column& c : columns) {
      Cell text = r.Field(c.field);
      // A field the record lacks and a text that does not fit the column type both end as null.
      row.values.push_back(text ? CanonicalResultValue(*text, c.type) : std::nullopt);
    }
    // The charge adds to whatever the caller has already used, and the check follows each row, so
    // an oversized answer stops early instead of after the whole list.
    ChargeMemory(used, RowMemory(row.values));
    if (used > max_memory) return base::Fail(query::ErrBudgetExceeded);
    rows.push_back(std::move(row));
  }
  return rows;
}

// With no values, count gives "0" and the other functions give null. The list is taken by value
// because picking a percentile reorders it.
Cell AggregateValue(std::string_view function, int64_t count, std::vector<double> values,
                    double sum, double min, double max) {
  if (function == "count") return std::to_string(count);
  if (count == 0) return std::nullopt;
  if (function == "avg") return base::FormatG(sum / static_cast<double>(count));
  if (function == "sum") return base::FormatG(sum);
  if (function == "min") return base::FormatG(min);
  if (function == "max") return base::FormatG(max);
  const std::optional<double> q = PercentileFraction(function);
  if (!q || values.empty()) return std::nullopt;
  const double n = static_cast<double>(values.size());
  // Nearest rank, as a zero-based index: for 10 values p50 gives ceil(5) - 1 = 4, the fifth
  // smallest, and p95 gives ceil(9.5) - 1 = 9, the largest. The clamps below keep the index inside
  // the list.
  int64_t position = static_cast<int64_t>(std::ceil(n * *q)) - 1;
  if (position < 0) position = 0;
  if (position >= static_cast<int64_t>(values.size())) position = values.size() - 1;
  // The value at `position` in sorted order, without sorting the rest.
  std::nth_element(values.begin(), values.begin() + position, values.end());
  return base::FormatG(values[position]);
}

struct RecordSummarizer::State {
  const std::vector<query::Column>& columns;
  const query::AST& ast;
  int64_t& used;
  int64_t max_memory = 0;
  size_t aggregates = 0;
  // The number of cells ahead of the aggregates: a bucket and two group-by fields make 3.
  size_t leading = 0;
  // The descriptor type of each aggregate field, resolved once.
  std::vector<std::string> aggregate_types;
  std::vector<SummaryGroup> groups;
  std::unordered_map<std::string, size_t> index;
  // The fixed part of the charge for a new group; Add puts the size of its texts on top.
  int64_t group_bytes = 0;
  // Records mostly come in time order: the last bucket's text and the last
  // group are looked up again only when the record's values differ.
  bool has_last_bucket = false;
  // Compared only once has_last_bucket is set, since a default time could equal a real bucket.
  base::Time last_bucket;
  std::string last_bucket_text;
  std::vector<Cell> last_values;
  // SIZE_MAX stands for no group yet.
  size_t last_group = SIZE_MAX;

  State(const std::vector<query::Column>& c, const query::AST& a, int64_t& u)
      : columns(c), ast(a), used(u) {}
};

// The tree must have a summary, which is dereferenced without a check. The columns must come from
// the same tree, because Add and Finish rely on their order.
RecordSummarizer::RecordSummarizer(const std::vector<query::Column>& columns,
                                   const query::Registry* registry, const query::AST& ast,
                                   int64_t& used, int64_t max_memory)
    : state_(std::make_unique<State>(columns, ast, used)) {
  State& s = *state_;
  const query::Summary& summary = *ast.summary;
  s.max_memory = max_memory;
  s.aggregates = summary.aggregates.size();
  s.leading = (ast.bucket > 0 ? 1 : 0) + summary.group_by.size();
  s.aggregate_types.resize(s.aggregates);
  for (size_t i = 0; i < s.aggregates; ++i) {
    const query::Aggregate& a = summary.aggregates[i];
    // A count reads no field, so it has no type to resolve.
    if (a.function != "count") {
      s.aggregate_types[i] =
          query::ResolveDescriptor(ast.signal, a.field, registry).descriptor.type;
    }
  }
  // A group: its slot in the list of groups and in the index (both grow by
  // doubling), its key twice (the index holds a copy), its cells and its
  // aggregate states.
  s.group_bytes = 2 * static_cast<int64_t>(sizeof(SummaryGroup)) +
                  HeapBlockBytes(sizeof(std::pair<const std::string, size_t>) + sizeof(void*)) +
                  2 * static_cast<int64_t>(sizeof(void*)) +
                  HeapBlockBytes(s.leading * sizeof(Cell)) +
                  HeapBlockBytes(s.aggregates * sizeof(AggregateState));
}

RecordSummarizer::~RecordSummarizer() = default;

// Builds the record's leading cells, finds or creates their group, then feeds each aggregate. A
// group is charged when it is created and a percentile value when it is kept, so a record that
// does neither adds nothing to the memory count.
base::Status RecordSummarizer::Add(const ProjectedRecord& r) {
  State& s = *state_;
  const query::AST& ast = s.ast;
  const query::Summary& summary = *ast.summary;
  std::vector<Cell> values;
  values.reserve(s.leading);
  if (ast.bucket > 0) {
    // The start of the record's window: with a five-minute bucket, 12:07:31 falls into 12:05:00.
    const base::Time bucket = r.timestamp.UTC().Truncate(ast.bucket);
    if (!s.has_last_bucket || !bucket.Equal(s.last_bucket)) {
      s.has_last_bucket = true;
      s.last_bucket = bucket;
      s.last_bucket_text = TimeText(bucket);
    }
    values.push_back(s.last_bucket_text);
  }
  for (size_t i = 0; i < summary.group_by.size(); ++i) {
    // The number of cells so far is the index of the next column, which allows for the optional
    // bucket: with one, the first group-by field reads column 1, without one column 0.
    const query::Column& c = s.columns[values.size()];
    Cell text = r.Field(summary.group_by[i]);
    values.push_back(text ? CanonicalResultValue(*text, c.type) : std::nullopt);
  }
  size_t g = s.last_group;
  // The SIZE_MAX test is needed for a summary with neither bucket nor group-by: its cells are
  // empty and would match the empty last_values before a group exists.
  if (g == SIZE_MAX || values != s.last_values) {
    std::string key = GroupKey(values);
    auto it = s.index.find(key);
    if (it == s.index.end()) {
      int64_t cells = 0;
      for (const Cell& v : values) {
        if (v) cells += TextHeapBytes(*v);
      }
      // The key's text is charged twice, for the index and for the group.
      ChargeMemory(s.used, s.group_bytes + 2 * TextHeapBytes(key) + cells);
      g = s.groups.size();
      // The index copies the key before the next line moves it into the group; the other way round
      // it would store a moved-from string.
      s.index.emplace(key, g);
      s.groups.push_back({std::move(key), values, std::vector<AggregateState>(s.aggregates)});
    } else {
      g = it->second;
    }
    s.last_group = g;
    // The group already has its own copy of the cells, so these can be moved.
    s.last_values = std::move(values);
  }
  SummaryGroup& group = s.groups[g];
  for (size_t i = 0; i < s.aggregates; ++i) {
    const query::Aggregate& a = summary.aggregates[i];
    AggregateState& state = group.aggregates[i];
    // A count takes in every record, without looking at any field.
    if (a.function == "count") {
      ++state.count;
      continue;
    }
    Cell text = r.Field(a.field);
    if (!text) continue;
    // The type is checked only when a record has the field, so a summary whose records all lack it
    // ends with null rather than an error.
    if (!NumericType(s.aggregate_types[i])) return base::Fail(query::ErrValueType);
    auto v = FiniteNumber(*text);
    // Unreadable values are skipped like missing ones and stay out of the divisor: 2, a missing
    // value and 4 give count 2, sum 6 and average 3.
    if (!v) continue;
    // The first value replaces the initial zero; without the count test the minimum of 5 and 7
    // would stay 0. Both comparisons must therefore run before count is raised.
    if (state.count == 0 || *v < state.min) state.min = *v;
    if (state.count == 0 || *v > state.max) state.max = *v;
    ++state.count;
    state.sum += *v;
    // Percentiles need the individual values at the end, so their memory grows with the records
    // and not just with the groups.
    if (PercentileFraction(a.function)) {
      state.values.push_back(*v);
      // The list of values grows by doubling.
      ChargeMemory(s.used, 2 * sizeof(double));
    }
  }
  if (s.used > s.max_memory) return base::Fail(query::ErrBudgetExceeded);
  return base::Ok();
}

// Sorting the groups makes the positions in the index and last_group stale, and the cells and
// values are moved out, so neither Add nor a second Finish may follow.
base::Result<std::vector<query::Row>> RecordSummarizer::Finish() {
  State& s = *state_;
  const query::Summary& summary = *s.ast.summary;
  // Keys compare as bytes with the length in front, so this order is repeatable but not
  // alphabetical: "10:" sorts before "2:", and the "-1:" of a null before both.
  std::sort(s.groups.begin(), s.groups.end(),
            [](const SummaryGroup& a, const SummaryGroup& b) { return a.key < b.key; });
  std::vector<query::Row> rows;
  rows.reserve(s.groups.size());
  for (SummaryGroup& group : s.groups) {
    query::Row row;
    row.values = std::move(group.values);
    for (size_t i = 0; i < s.aggregates; ++i) {
      AggregateState& a = group.aggregates[i];
      row.values.push_back(AggregateValue(summary.aggregates[i].function, a.count,
                                          std::move(a.values), a.sum, a.min, a.max));
    }
    // Guards against columns that were built from a different tree.
    if (row.values.size() != s.columns.size()) {
      return base::Fail("summary result shape is invalid");
    }
    // The groups are still held while their rows are built.
    ChargeMemory(s.used, RowMemory(row.values));
    if (s.used > s.max_memory) return base::Fail(query::ErrBudgetExceeded);
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<std::vector<query::Row>> SummarizeRecords(const std::vector<ProjectedRecord>& records,
                                                       const std::vector<query::Column>& columns,
                                                       const query::Registry* registry,
                                                       int64_t& used, const query::AST& ast,
                                                       int64_t max_memory) {
  RecordSummarizer summarizer(columns, registry, ast, used, max_memory);
  for (const ProjectedRecord& r : records) {
    // The first failing record ends the run, and no partial rows are returned.
    if (auto s = summarizer.Add(r); !s) return base::Fail(s.error());
  }
  return summarizer.Finish();
}

// An order of 0 means equal only when both flags are set. Comparing "5" with "x" as integers also
// leaves it at 0, with b_parses false.
TypedOrder CompareTyped(std::string_view a, std::string_view b, std::string_view type) {
  TypedOrder out;
  if (NumericType(type)) {
    auto x = FiniteNumber(a);
    auto y = FiniteNumber(b);
    out.a_parses = x.has_value();
    out.b_parses = y.has_value();
    if (x && y) out.order = *x < *y ? -1 : (*x > *y ? 1 : 0);
    return out;
  }
  if (type == schema::kTypeTime) {
    auto x = base::ParseRFC3339(a);
    auto y = base::ParseRFC3339(b);
    out.a_parses = x.has_value();
    out.b_parses = y.has_value();
    if (x && y) out.order = x->Compare(*y);
    return out;
  }
  out.a_parses = out.b_parses = true;
  // Text compares byte by byte; the result may be any positive or negative number, so it is
  // reduced to 1 or -1.
  const int c = a.compare(b);
  out.order = c < 0 ? -1 : (c > 0 ? 1 : 0);
  return out;
}

base::Status SortRows(std::vector<query::Row>& rows, const std::vector<query::Column>& columns,
                      std::string_view sort_field, bool descending) {
  const std::string_view canonical = query::CanonicalField(sort_field);
  size_t column = columns.size();
  for (size_t i = 0; i < columns.size(); ++i) {
    // The name as written is tried as well as the canonical one, because an aggregate's column is
    // named by its alias, which is not put in canonical form.
    if (columns[i].field == canonical || columns[i].field == sort_field) {
      column = i;
      break;
    }
  }
  if (column == columns.size()) return base::Fail("query sort field is unavailable");
  const std::string& type = columns[column].type;
  // Each cell is read once: its class (0 parsable, 1 unparsable, 2 null) and
  // its parsed form.
  struct Key {
    // Starts as null, so the loop below can simply skip cells without a value.
    int rank = 2;
    double number = 0;
    base::Time time;
  };
  std::vector<Key> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Cell& cell = rows[i].values[column];
    if (!cell) continue;
    if (NumericType(type)) {
      auto v = FiniteNumber(*cell);
      keys[i].rank = v ? 0 : 1;
      if (v) keys[i].number = *v;
    } else if (type == schema::kTypeTime) {
      auto t = base::ParseRFC3339(*cell);
      keys[i].rank = t ? 0 : 1;
      if (t) keys[i].time = *t;
    } else {
      keys[i].rank = 0;
    }
  }
  // Positions are sorted instead of rows, so each row moves once at the end. Until then the rows
  // must stay untouched, since the comparison of text cells still reads them.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Rank is compared before the direction applies, so unparsable cells and nulls come last
    // either way: 3, "n/a", null and 10 sorted descending as numbers give 10, 3, "n/a", null.
    if (keys[a].rank != keys[b].rank) return keys[a].rank < keys[b].rank;
    // Unparsable cells are equal to one another, as are nulls, so the stable sort keeps them in
    // their incoming order.
    if (keys[a].rank != 0) return false;
    int c = 0;
    if (NumericType(type)) {
      c = keys[a].number < keys[b].number ? -1 : (keys[a].number > keys[b].number ? 1 : 0);
    } else if (type == schema::kTypeTime) {
      c = keys[a].time.Compare(keys[b].time);
    } else {
      c = rows[a].values[column]->compare(*rows[b].values[column]);
    }
    // Both directions use a strict comparison, so equal cells keep their incoming order in
    // descending sorts too.
    return descending ? c > 0 : c < 0;
  });
  std::vector<query::Row> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return base::Ok();
}

// The summarizer also uses this to decide whether an aggregate has to keep its individual values.
std::optional<double> PercentileFraction(std::string_view function) {
  if (function == "p50") return 0.5;
  if (function == "p95") return 0.95;
  if (function == "p99") return 0.99;
  return std::nullopt;
}

// Comes before FinishQueryResult, which types and checks its rows against the columns set here.
base::Result<query::Result> StartQueryResult(const query::Registry* registry, const query::AST& ast,
                                             query::Explain plan) {
  auto columns = ResultColumns(registry, ast);
  if (!columns) return base::Fail(columns.error());
  query::Result result;
  result.version = 1;
  result.explain = std::move(plan);
  result.columns = std::move(*columns);
  return result;
}

base::Status SortLimitAndTime(query::Result& result, const query::AST& ast,
                              std::chrono::steady_clock::time_point start) {
  // Sorting must precede the cut, so that the limit keeps the first rows of the requested order
  // and not of the order read.
  if (ast.sort) {
    if (auto s = SortRows(result.rows, result.columns, ast.sort->field, ast.sort->descending); !s) {
      return s;
    }
  }
  // A negative limit means no limit, and 0 keeps no rows. Exactly 100 rows under a limit of 100
  // are not marked truncated.
  if (ast.limit >= 0 && result.rows.size() > static_cast<size_t>(ast.limit)) {
    result.rows.resize(static_cast<size_t>(ast.limit));
    result.stats.truncated = true;
  }
  // Measured last, so the sort is included, and on the steady clock, so changes to the system time
  // cannot distort it.
  result.stats.duration_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return base::Ok();
}

base::Status FinishQueryResult(const std::vector<ProjectedRecord>& records,
                               const query::Registry* registry, int64_t& used,
                               query::Result& result, const query::AST& ast, int64_t max_memory,
                               std::chrono::steady_clock::time_point start) {
  // Both branches charge the same `used` counter, so memory the caller has already charged for the
  // records counts towards the limit.
  if (ast.summary) {
    auto rows = SummarizeRecords(records, result.columns, registry, used, ast, max_memory);
    if (!rows) return base::Fail(rows.error());
    result.rows = std::move(*rows);
  } else {
    auto rows = MaterializeRecords(records, result.columns, used, max_memory);
    if (!rows) return base::Fail(rows.error());
    result.rows = std::move(*rows);
  }
  return SortLimitAndTime(result, ast, start);
}

QueryDeadline::QueryDeadline(const base::Context& parent, base::Duration max_duration) {
  // The cancel function is kept so that the destructor can release the timeout as soon as the read
  // is over, without waiting for it to expire.
  auto [context, cancel] = base::WithTimeout(parent, max_duration);
  context_ = std::move(context);
  cancel_ = std::move(cancel);
}

base::Error QueryExecutionError(const base::Context& deadline, const base::Error& cause) {
  // The deadline is checked first and replaces the cause, because a read cut short by it may
  // report some other error of its own.
  if (deadline.Done()) return query::ErrBudgetExceeded;
  return base::Wrap("query projection", cause);
}

}  // namespace skelmir::storage
