/*
 * Turns the choices of a form into pipe-query text. Each choice is checked against a fixed list
 * before it is appended, so the filter value is the only free text that gets in, and it goes
 * through FilterLiteral. The stages are always written in the order where, window, summarize,
 * limit. The finished text is parsed once as a last check, and the first failing step decides the
 * error. No state is kept between calls.
 */
#include "httpserver/assisted_query.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "base/text.h"
#include "query/parse.h"

namespace skelmir::httpserver {
namespace {

using Choices = std::span<const std::string_view>;

constexpr std::string_view kSignals[] = {"logs", "metrics", "traces", "deployments"};
constexpr std::string_view kWindows[] = {"15m", "1h", "6h", "24h", "168h"};
constexpr std::string_view kOperators[] = {"==", "!=", ">=", "<=", ">", "<"};
constexpr std::string_view kFilterFields[] = {"service",  "project",  "environment", "source.id", "host.name",
                                   "route",    "status",   "duration",    "name",      "severity",
                                   "value",    "trace_id", "correlation_id"};
constexpr std::string_view kAggregates[] = {"count", "min", "max", "sum", "avg", "p50", "p95", "p99"};
constexpr std::string_view kAggregateFields[] = {"value", "duration", "status"};
constexpr std::string_view kGroupFields[] = {"service", "project", "environment", "source.id", "host.name",
                                  "route",   "status",  "name",        "severity"};
constexpr std::string_view kBuckets[] = {"1m", "5m", "15m", "1h"};

// Pairs the form's text with its number, so the input is compared as text and never converted.
// "07" and "+50" therefore match nothing.
struct LimitChoice {
  std::string_view text;
  int64_t rows;
};
constexpr LimitChoice kLimits[] = {{"10", 10}, {"20", 20}, {"50", 50}, {"100", 100}, {"250", 250}};

// Counts bytes, not characters: 128 two-byte letters already fill it.
constexpr size_t kMaxFilterValueBytes = 256;

bool OneOf(std::string_view value, Choices choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// The value as a double-quoted literal the parser reads back unchanged; a
// pipe would end the stage, so it is written as an escape.
std::string FilterLiteral(std::string_view value) {
  std::string quoted = base::Quote(value);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '|') {
      out += "\\u007c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FirstValue(const FormValues& form, std::string_view name) {
  auto it = form.find(name);
  if (it == form.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace

AssistedQueryInput AssistedQueryInputFromForm(const FormValues& form) {
  return AssistedQueryInput{
      .signal = FirstValue(form, "signal"),
      .window = FirstValue(form, "window"),
      .limit = FirstValue(form, "limit"),
      .filter_operator = FirstValue(form, "filter_operator"),
      .filter_field = FirstValue(form, "filter_field"),
      .filter_value = FirstValue(form, "filter_value"),
      .aggregate = FirstValue(form, "aggregate"),
      .aggregate_field = FirstValue(form, "aggregate_field"),
      .group_by = FirstValue(form, "group_by"),
      .bucket = FirstValue(form, "bucket"),
  };
}

base::Result<std::string> BuildAssistedQuery(const AssistedQueryInput& in, int64_t max_rows) {
  if (!OneOf(in.signal, kSignals)) return base::Fail(ErrAssistedSignal);
  if (!OneOf(in.window, kWindows)) return base::Fail(ErrAssistedWindow);
  const LimitChoice* limit = nullptr;
  for (const LimitChoice& choice : kLimits) {
    if (in.limit == choice.text) limit = &choice;
  }
  // A listed limit above the cap is refused, not lowered: "250" with max_rows 100 fails.
  if (limit == nullptr || limit->rows > max_rows) return base::Fail(ErrAssistedLimit);
  if (!OneOf(in.filter_operator, kOperators)) return base::Fail(ErrAssistedOperator);

  std::string text = in.signal;
  if (!in.filter_field.empty()) {
    const std::string& value = in.filter_value;
    // An empty value is refused once a field is chosen. The NUL needs its own test because it is
    // valid UTF-8.
    if (!OneOf(in.filter_field, kFilterFields) || value.empty() ||
        value.size() > kMaxFilterValueBytes || !base::ValidUTF8(value) ||
        value.find('\0') != std::string::npos) {
      return base::Fail(ErrAssistedFilter);
    }
    text += " | where " + in.filter_field + " " + in.filter_operator + " " + FilterLiteral(value);
  } else if (!in.filter_value.empty()) {
    // A value without a field is refused rather than dropped, so the user does not get an
    // unfiltered query by surprise.
    return base::Fail(ErrAssistedFilterField);
  }
  text += " | window " + in.window;

  // Only the word "none" means no summary. An empty aggregate goes to the other branch and fails
  // there as an invalid summary.
  if (in.aggregate == "none") {
    if (!in.aggregate_field.empty() || !in.group_by.empty() || !in.bucket.empty()) {
      return base::Fail(ErrAssistedSummaryOptions);
    }
  } else {
    // Grouping and bucket are optional, so they are checked only when set. The aggregate field is
    // left to the branches below, since count takes none and the others need one.
    if (!OneOf(in.aggregate, kAggregates) ||
        (!in.group_by.empty() && !OneOf(in.group_by, kGroupFields)) ||
        (!in.bucket.empty() && !OneOf(in.bucket, kBuckets))) {
      return base::Fail(ErrAssistedSummary);
    }
    std::string call;
    if (in.aggregate == "count") {
      if (!in.aggregate_field.empty()) return base::Fail(ErrAssistedCountField);
      call = "count()";
    } else {
      if (!OneOf(in.aggregate_field, kAggregateFields)) return base::Fail(ErrAssistedNumericField);
      call = in.aggregate + "(" + in.aggregate_field + ")";
    }
    // Joins the two optional parts: "route" with bucket "5m" gives "route, window(5m)", a bucket
    // alone gives "window(5m)", and with neither the "by" is left out.
    std::string groups = in.group_by;
    if (!in.bucket.empty()) {
      if (!groups.empty()) groups += ", ";
      groups += "window(" + in.bucket + ")";
    }
    text += " | summarize " + call;
    if (!groups.empty()) text += " by " + groups;
  }
  text += " | limit ";
  text += limit->text;

  // Only success matters here; the parsed form is discarded and the text returned. It catches a
  // list entry above that the query language does not accept.
  auto parsed = query::Parse(text, max_rows);
  if (!parsed) return base::Fail(parsed.error());
  return text;
}

base::Result<std::string> BuildAssistedQuery(const FormValues& form, int64_t max_rows) {
  return BuildAssistedQuery(AssistedQueryInputFromForm(form), max_rows);
}

}  // namespace skelmir::httpserver
