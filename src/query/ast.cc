/*
 * Checks a query tree against fixed bounds and turns it into JSON text. The tree check runs from
 * the identity through limit, durations, filters and sort to the summary, and returns at the first
 * failure, so the order of its steps decides which message a caller sees. Checks of a single
 * aggregate or pattern stand on their own and are called from that walk. Writing JSON is
 * independent of checking: it neither validates the tree nor changes it.
 */
#include "query/ast.h"

#include "base/format.h"
#include "base/json_writer.h"
#include "query/checks.h"
#include "query/regex_cache.h"

namespace skelmir::query {
namespace {

bool ValidOperator(std::string_view op) {
  return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=" ||
         op == "=~";
}

// Both ends are included. Zero and negative durations fail, so callers for which 0 means "none"
// must test for that first.
bool WithinWindowBounds(base::Duration d) { return d >= kMinWindow && d <= kMaxWindow; }

}  // namespace

bool ValidFieldName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    // Spelled-out ASCII ranges do not depend on the locale, and a byte of a multi-byte UTF-8
    // letter matches none of them.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace internal {

// Shared by the parser and Validate: the checks of one aggregate's function
// and field.
base::Status CheckAggregate(std::string_view function, std::string_view field) {
  // The functions that need a field all have names of three letters, so the length alone separates
  // them from count. A new function with a longer name needs its own branch outside this block.
  if (function.size() == 3) {
    if (function == "avg" || function == "max" || function == "min" || function == "p50" ||
        function == "p95" || function == "p99" || function == "sum") {
      if (!ValidFieldName(field)) return base::Fail("aggregate field is invalid");
      return base::Ok();
    }
    return base::Fail("aggregate function is unsupported");
  }
  if (function == "count") {
    if (!field.empty()) return base::Fail("count accepts no field");
    return base::Ok();
  }
  return base::Fail("aggregate function is unsupported");
}

// The checks of a regular-expression filter value.
base::Status CheckPattern(std::string_view pattern) {
  // Measured before compiling, so an oversized pattern never reaches the regex code. 512 bytes
  // pass, 513 fail; the message spells the number out and has to change along with the constant.
  if (pattern.size() > kMaxPatternBytes) {
    return base::Fail("regular expression exceeds 512 bytes");
  }
  if (!PatternCompiles(pattern)) {
    return base::Fail("invalid regular expression");
  }
  return base::Ok();
}

base::Status ValidateTree(const AST& ast, int64_t max_limit, PatternChecks patterns) {
  if (ast.version != 1 || !model::ValidSignal(ast.signal)) {
    return base::Fail("query AST identity is invalid");
  }
  if (ast.limit < 1 || ast.limit > max_limit) {
    return base::Fail(
        base::Sprintf("limit must be between 1 and %lld", static_cast<long long>(max_limit)));
  }
  // 0 means the query has no window and passes; anything else must lie within the bounds.
  if (ast.window != 0 && !WithinWindowBounds(ast.window)) {
    return base::Fail("query window is invalid");
  }
  if (ast.bucket != 0 && (!WithinWindowBounds(ast.bucket) || !ast.summary)) {
    return base::Fail("query summary bucket is invalid");
  }
  if (static_cast<int64_t>(ast.filters.size()) > kMaxFilters) {
    return base::Fail("too many query filters");
  }
  for (const Filter& f : ast.filters) {
    // Only the size of a value is limited here, so an empty value is accepted.
    if (!ValidFieldName(f.field) || f.value.size() > kMaxFilterValueBytes) {
      return base::Fail("query filter is invalid");
    }
    if (!ValidOperator(f.op)) return base::Fail("query filter operator is invalid");
    // Without kCompile a pattern is neither compiled nor held to 512 bytes; just the general limit
    // on filter values applies.
    if (f.op == "=~" && patterns == PatternChecks::kCompile) {
      if (auto st = CheckPattern(f.value); !st) return st;
    }
  }
  // Checks the form of the name alone, not whether such a field or alias exists.
  if (ast.sort && !ValidFieldName(ast.sort->field)) return base::Fail("query sort is invalid");
  if (ast.summary) {
    const Summary& s = *ast.summary;
    if (s.aggregates.empty() || static_cast<int64_t>(s.aggregates.size()) > kMaxAggregates ||
        static_cast<int64_t>(s.group_by.size()) > kMaxGroupBy) {
      return base::Fail("query summary is invalid");
    }
    for (size_t i = 0; i < s.aggregates.size(); ++i) {
      const Aggregate& a = s.aggregates[i];
      if (auto st = CheckAggregate(a.function, a.field); !st) return st;
      bool duplicated = false;
      // Looking back at earlier aggregates compares each pair once, at most 120 comparisons for 16
      // aggregates.
      for (size_t j = 0; j < i; ++j) {
        if (s.aggregates[j].alias == a.alias) duplicated = true;
      }
      if (!ValidFieldName(a.alias) || duplicated) {
        return base::Fail("aggregate alias is invalid or duplicated");
      }
    }
    for (const std::string& g : s.group_by) {
      if (!ValidFieldName(g)) return base::Fail("grouping field is invalid");
      // Aliases and grouping fields share one set of names: with count() as count, grouping by
      // "count" is refused.
      for (const Aggregate& a : s.aggregates) {
        if (a.alias == g) return base::Fail("grouping field conflicts with aggregate alias");
      }
    }
  }
  return base::Ok();
}

}  // namespace internal

base::Status Validate(const AST& ast, int64_t max_limit) {
  return internal::ValidateTree(ast, max_limit, internal::PatternChecks::kCompile);
}

// Members come in a fixed order and absent parts are left out, so equal trees give equal text.
// DecodeAST leaves the defaults in place for what is missing.
void AST::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.IntMember("version", version);
  w.StringMember("signal", signal);
  if (!filters.empty()) {
    w.Key("filters");
    w.BeginArray();
    for (const Filter& f : filters) {
      w.BeginObject();
      w.StringMember("field", f.field);
      w.StringMember("op", f.op);
      w.StringMember("value", f.value);
      w.EndObject();
    }
    w.EndArray();
  }
  if (sort) {
    w.Key("sort");
    w.BeginObject();
    w.StringMember("field", sort->field);
    w.BoolMember("descending", sort->descending);
    w.EndObject();
  }
  if (summary) {
    w.Key("summary");
    w.BeginObject();
    // Written even when the list is empty, unlike group_by below.
    w.Key("aggregates");
    w.BeginArray();
    for (const Aggregate& a : summary->aggregates) {
      w.BeginObject();
      w.StringMember("function", a.function);
      if (!a.field.empty()) w.StringMember("field", a.field);
      w.StringMember("alias", a.alias);
      w.EndObject();
    }
    w.EndArray();
    if (!summary->group_by.empty()) {
      w.Key("group_by");
      w.StringArray(summary->group_by);
    }
    w.EndObject();
  }
  w.IntMember("limit", limit);
  if (!window_text.empty()) w.StringMember("window", window_text);
  if (!bucket_text.empty()) w.StringMember("bucket", bucket_text);
  w.EndObject();
}

std::string AST::ToJson() const {
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w);
  return out;
}

}  // namespace skelmir::query
