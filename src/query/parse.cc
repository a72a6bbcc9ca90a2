/*
 * Cuts the text at '|', reads the first part as the signal and hands the later parts, left to
 * right, to a stage parser chosen by keyword. Sort, limit and window write straight into the tree,
 * while where and summarize return a value that Parse moves in. The first failure ends the parse.
 * Rules that span stages are left to a last check of the whole tree, which skips patterns because
 * reading a filter has already checked them.
 */
#include "query/parse.h"

#include <algorithm>

#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"
#include "query/checks.h"

namespace skelmir::query {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: with a suffix longer than the text, the unsigned subtraction
  // would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Both ends are inclusive. The window stage and the summarize window share these bounds, and their
// messages spell them out, so a changed constant needs both texts changed.
bool WithinWindowBounds(base::Duration d) { return d >= kMinWindow && d <= kMaxWindow; }

std::string LimitMessage(int64_t max_limit) {
  return base::Sprintf("limit must be between 1 and %lld", static_cast<long long>(max_limit));
}

base::Status ParseSortStage(std::string_view body, AST& ast) {
  std::vector<std::string_view> words = base::SplitFields(body);
  if (words.empty() || words.size() > 2 || !ValidFieldName(words[0])) {
    return base::Fail("invalid sort stage");
  }
  Sort sort{std::string(words[0]), false};
  if (words.size() == 2) {
    if (words[1] == "desc") {
      sort.descending = true;
    } else if (words[1] != "asc") {
      return base::Fail("sort direction must be asc or desc");
    }
  }
  ast.sort = std::move(sort);
  return base::Ok();
}

base::Status ParseLimitStage(std::string_view body, int64_t max_limit, AST& ast) {
  auto n = base::ParseInt(body, 10, 64);
  if (!n || *n < 1 || *n > max_limit) return base::Fail(LimitMessage(max_limit));
  ast.limit = *n;
  return base::Ok();
}

base::Status ParseWindowStage(std::string_view body, AST& ast) {
  auto d = base::ParseDuration(body);
  if (!d || !WithinWindowBounds(*d)) return base::Fail("window must be between 1s and 87600h");
  ast.window = *d;
  ast.window_text = std::string(body);
  return base::Ok();
}

}  // namespace

namespace internal {

base::Result<Filter> ParseFilter(std::string_view body) {
  // List order decides, not position in the text. The two-byte operators come first so that a<=b
  // is not cut at '<'. The search also looks inside quotes: a > "x==y" is cut at "==" and then
  // fails on its field name.
  static constexpr std::string_view kOperators[] = {"!=", ">=", "<=", "==", "=~", ">", "<"};
  std::string_view op;
  size_t at = std::string_view::npos;
  for (std::string_view candidate : kOperators) {
    size_t found = body.find(candidate);
    if (found != std::string_view::npos && found >= 1) {
      op = candidate;
      at = found;
      break;
    }
  }
  if (at == std::string_view::npos) return base::Fail("where stage requires a comparison");
  std::string_view field = base::TrimSpace(body.substr(0, at));
  std::string_view value = base::TrimSpace(body.substr(at + op.size()));
  // The size cap covers the raw value, quotes and escapes included. A bare empty value is refused,
  // but "" is two bytes long and becomes an empty value below.
  if (!ValidFieldName(field) || value.empty() || value.size() > kMaxFilterValueBytes) {
    return base::Fail("invalid where stage");
  }
  Filter filter{std::string(field), std::string(op), std::string(value)};
  // Without the length test a lone quote would serve as both opening and closing quote; it is kept
  // as a literal value instead.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    auto unquoted = base::Unquote(value);
    if (!unquoted) return base::Fail("invalid quoted filter value");
    filter.value = std::move(*unquoted);
  }
  // Runs after unquoting so that the check sees the final pattern. Parse depends on it, since its
  // closing check does not look at patterns again.
  if (op == "=~") {
    if (auto st = CheckPattern(filter.value); !st) return base::Fail(st.error());
  }
  return filter;
}

base::Result<ParsedSummary> ParseSummary(std::string_view body) {
  std::string_view aggregate_part = body;
  std::string_view group_part;
  bool has_group = false;
  if (size_t by = body.find(" by "); by != std::string_view::npos) {
    aggregate_part = body.substr(0, by);
    group_part = body.substr(by + 4);
    has_group = true;
  }
  ParsedSummary out;
  std::vector<std::string_view> items = base::Split(aggregate_part, ",");
  if (items.empty() || static_cast<int64_t>(items.size()) > kMaxAggregates) {
    return base::Fail("summarize requires between 1 and 16 aggregates");
  }
  for (std::string_view raw : items) {
    std::string_view item = base::TrimSpace(raw);
    size_t open = item.find('(');
    if (open == std::string_view::npos || open == 0 || !EndsWith(item, ")")) {
      return base::Fail("invalid aggregate");
    }
    std::string_view function = item.substr(0, open);
    // For p95(duration), 13 bytes with '(' at 3, this takes 8 bytes from offset 4. The function
    // name is not trimmed, so "count ()" is refused.
    std::string_view field = base::TrimSpace(item.substr(open + 1, item.size() - open - 2));
    if (auto st = CheckAggregate(function, field); !st) return base::Fail(st.error());
    Aggregate a{std::string(function), std::string(field), std::string(function)};
    if (function != "count") {
      std::string flat(field);
      std::replace(flat.begin(), flat.end(), '.', '_');
      a.alias = std::string(function) + "_" + flat;
    }
    // Flattening dots can make different fields collide: max(a.b) and max(a_b) both become
    // max_a_b.
    for (const Aggregate& earlier : out.aggregates) {
      if (earlier.alias == a.alias) return base::Fail("aggregate alias is duplicated");
    }
    out.aggregates.push_back(std::move(a));
  }
  if (!has_group) return out;
  std::vector<std::string_view> groups = base::Split(group_part, ",");
  // A window(...) entry is still in the list here, so it counts towards the cap.
  if (static_cast<int64_t>(groups.size()) > kMaxGroupBy) {
    return base::Fail("too many grouping fields");
  }
  for (std::string_view raw : groups) {
    std::string_view item = base::TrimSpace(raw);
    if (item.size() >= 7 && StartsWith(item, "window(") && EndsWith(item, ")")) {
      if (!out.bucket_text.empty()) return base::Fail("summary window is duplicated");
      // window(5m) is 10 bytes, which gives 2 bytes from offset 7. The shortest item to get here,
      // window(), has 8, so the length cannot wrap.
      std::string_view text = base::TrimSpace(item.substr(7, item.size() - 8));
      auto d = base::ParseDuration(text);
      if (!d || !WithinWindowBounds(*d)) {
        return base::Fail("summary window must be between 1s and 87600h");
      }
      out.bucket = *d;
      out.bucket_text = std::string(text);
      continue;
    }
    if (!ValidFieldName(item)) return base::Fail("grouping field is invalid");
    out.group_by.emplace_back(item);
  }
  return out;
}

}  // namespace internal

base::Result<AST> Parse(std::string_view text, int64_t max_limit) {
  if (text.empty() || text.size() > kMaxQueryBytes) {
    return base::Fail("query length outside accepted bounds");
  }
  std::vector<std::string_view> parts = base::Split(text, "|");
  if (parts.size() > kMaxQueryParts) return base::Fail("too many query stages");
  std::string_view signal = base::TrimSpace(parts[0]);
  if (!model::ValidSignal(signal)) {
    return base::Fail("query must begin with logs, metrics, traces, or deployments");
  }
  AST ast;
  ast.version = 1;
  ast.signal = std::string(signal);
  // A limit stage overwrites this. A cap below 1 gives a default that the closing check refuses.
  ast.limit = std::min(max_limit, kDefaultLimit);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view stage = base::TrimSpace(parts[i]);
    auto body_after = [&](std::string_view keyword) {
      return base::TrimSpace(stage.substr(keyword.size()));
    };
    base::Status st;
    // Each keyword includes its blank. As the stage is already trimmed, a bare "summarize" or a
    // "where" followed by a tab ends up as unsupported.
    if (StartsWith(stage, "where ")) {
      auto filter = internal::ParseFilter(body_after("where "));
      if (!filter) return base::Fail(filter.error());
      ast.filters.push_back(std::move(*filter));
    } else if (StartsWith(stage, "sort ")) {
      st = ParseSortStage(body_after("sort "), ast);
    } else if (StartsWith(stage, "summarize ")) {
      // Filters add up, and a repeated sort, limit or window replaces the earlier one, but a
      // second summarize is an error.
      if (ast.summary) return base::Fail("query may contain only one summarize stage");
      auto summary = internal::ParseSummary(body_after("summarize "));
      if (!summary) return base::Fail(summary.error());
      ast.summary = Summary{std::move(summary->aggregates), std::move(summary->group_by)};
      if (summary->bucket > 0) {
        ast.bucket = summary->bucket;
        ast.bucket_text = std::move(summary->bucket_text);
      }
    } else if (StartsWith(stage, "limit ")) {
      st = ParseLimitStage(body_after("limit "), max_limit, ast);
    } else if (StartsWith(stage, "window ")) {
      st = ParseWindowStage(body_after("window "), ast);
    } else {
      return base::Fail(base::Sprintf("unsupported query stage %s", base::Quote(stage).c_str()));
    }
    if (!st) return base::Fail(st.error());
  }
  // Each pattern was compiled once as its filter was read.
  if (auto st = internal::ValidateTree(ast, max_limit, internal::PatternChecks::kSkip); !st) {
    // Catches what no single stage can see, such as a grouping field named like an aggregate
    // alias.
    return base::Fail(st.error());
  }
  return ast;
}

}  // namespace skelmir::query
