/*
 * Decides whether a record passes a query's filters. The FilterMatcher constructor resolves each
 * filter once to a canonical field, a type and, for regular expressions, a compiled pattern.
 * Evaluate then fetches each field's text through a getter and hands it to Compare, which matches
 * patterns itself and leaves the other operators to OrderValues. A filter value that cannot be
 * read is an error, while an observed value that cannot be read just fails the filter. The free
 * functions build a matcher on every call, so a loop over many records should hold one
 * FilterMatcher.
 */
#include "query/match.h"

#include <re2/re2.h>

#include <cmath>

#include "base/numbers.h"
#include "base/time.h"
#include "query/errors.h"
#include "query/regex_cache.h"

namespace skelmir::query {
namespace {

// -1, 0 or 1; nullopt when the observed text does not read as the type.
using Order = std::optional<int>;

// Needs only `<`, so it also orders booleans, with false before true. A NaN would come out equal
// to everything, which is why ReadNumber refuses it.
template <typename T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

std::optional<double> ReadNumber(std::string_view text) {
  auto v = base::ParseFloat64(text);
  // Infinities and NaN count as unreadable, on the filter side and on the observed side.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// Each typed branch reads the filter value first, so a bad filter value is reported even when the
// observed text is unreadable too.
base::Result<Order> OrderValues(std::string_view observed, std::string_view expected,
                                std::string_view type) {
  if (type == schema::kTypeTime) {
    auto want = base::ParseRFC3339(expected);
    if (!want) return base::Fail(ErrValueType);
    auto got = base::ParseRFC3339(observed);
    if (!got) return Order();
    return Order(got->Compare(*want));
  }
  // All three types compare as doubles, so integers above 2^53 can collapse: 9007199254740993
  // equals 9007199254740992. Durations are plain numbers, and "1.5s" does not read.
  if (type == schema::kTypeFloat || type == schema::kTypeInteger || type == schema::kTypeDuration) {
    auto want = ReadNumber(expected);
    if (!want) return base::Fail(ErrValueType);
    auto got = ReadNumber(observed);
    if (!got) return Order();
    return Order(Cmp(*got, *want));
  }
  if (type == schema::kTypeBoolean) {
    auto want = base::ParseBool(expected);
    if (!want) return base::Fail(ErrValueType);
    auto got = base::ParseBool(observed);
    if (!got) return Order();
    return Order(Cmp(*got, *want));
  }
  // Strings, and types not handled above, compare by unsigned bytes, so "10" sorts before "9".
  return Order(observed.compare(expected) < 0 ? -1 : (observed == expected ? 0 : 1));
}

// `pattern` is the compiled form of `expected` for =~ (null when it does not
// compile).
base::Result<bool> Compare(std::string_view observed, std::string_view expected,
                           std::string_view op, std::string_view type, const re2::RE2* pattern) {
  // Handled before ordering because a pattern match has no order. The match is unanchored: `caddy`
  // is found inside "caddy.http.request", while `^http` is not.
  if (op == "=~") {
    if (type != schema::kTypeString || pattern == nullptr) return base::Fail(ErrValueType);
    return RE2::PartialMatch(re2::StringPiece(observed.data(), observed.size()), *pattern);
  }
  auto order = OrderValues(observed, expected, type);
  if (!order) return base::Fail(order.error());
  // Runs before the operator is looked at, so an unreadable value fails even `!=`, and an unknown
  // operator goes unreported for it.
  if (!order->has_value()) return false;
  int c = **order;
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "==") return c == 0;
  if (op == ">=") return c >= 0;
  if (op == "!=") return c != 0;
  if (op == "<=") return c <= 0;
  return base::Fail(ErrValueType);
}

// The pointer leads into the observation's own map and lasts only as long as that entry. Null
// means absent, while an empty attribute gives a pointer to an empty string.
const std::string* Attribute(const model::Observation& o, std::string_view field) {
  auto it = o.attributes.find(std::string(field));
  return it == o.attributes.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<bool> CompareValue(std::string_view observed, std::string_view expected,
                                std::string_view op, std::string_view type) {
  // Holding the shared pointer keeps the pattern alive until Compare returns, whatever the cache
  // does meanwhile.
  std::shared_ptr<const re2::RE2> pattern;
  if (op == "=~" && type == schema::kTypeString) pattern = SharedPatternCache().Get(expected);
  return Compare(observed, expected, op, type, pattern.get());
}

std::optional<std::string> ObservationField(const model::Observation& o, std::string_view field) {
  auto text = [](const std::string& s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  // These names are settled before attributes are read, so an attribute called `body` is never
  // seen, even when the observation's body is empty.
  if (field == "body") return text(o.body);
  if (field == "name") return text(o.name);
  if (field == "severity") return text(o.severity);
  if (field == "trace_id") return text(o.trace_id);
  if (field == "span_id") return text(o.span_id);
  if (field == "correlation_id") return text(o.correlation_id);
  if (field == "value") {
    if (!o.value) return std::nullopt;
    // The text may use an exponent, such as "1e+06" for a million; Compare reads it back as a
    // number, so `value == 1000000` still holds.
    return base::FormatG(*o.value);
  }
  if (field == "timestamp") {
    if (o.timestamp.IsZero()) return std::nullopt;
    auto formatted = o.timestamp.UTC().FormatRFC3339Nano();
    // An instant RFC 3339 cannot write (outside years 0 to 9999) has no
    // text, so it reads as absent, like any observed value that does not
    // read as its type: the filter does not hold.
    if (!formatted) return std::nullopt;
    return *formatted;
  }
  if (const std::string* v = Attribute(o, field)) return *v;
  return std::nullopt;
}

FilterMatcher::FilterMatcher(const AST& ast, const Registry* registry) {
  filters_.reserve(ast.filters.size());
  for (const Filter& f : ast.filters) {
    std::string_view canonical = CanonicalField(f.field);
    ResolvedDescriptor resolved = ResolveDescriptor(ast.signal, canonical, registry);
    // The initializers follow the member order of Prepared. The texts are owned by the matcher, so
    // it does not need the tree or the registry after construction.
    Prepared p{std::string(canonical), f.op, f.value, std::move(resolved.descriptor.type), nullptr};
    if (p.op == "=~" && p.type == schema::kTypeString) {
      // A pattern that does not compile stays null here. The error appears only when Compare
      // reaches this filter.
      p.pattern = SharedPatternCache().Get(p.value);
    }
    filters_.push_back(std::move(p));
  }
}

template <typename Getter>
base::Result<bool> FilterMatcher::Evaluate(const Getter& get) const {
  for (const Prepared& f : filters_) {
    std::optional<std::string> observed = get(f.field);
    if (!observed) return false;
    auto holds = Compare(*observed, f.value, f.op, f.type, f.pattern.get());
    if (!holds) return base::Fail(holds.error());
    // Stopping here hides errors in later filters: with status 503, `status >= 600 | where status
    // >= 5xx` is false, but with `>= 500` first it is an error.
    if (!*holds) return false;
  }
  return true;
}

base::Result<bool> FilterMatcher::Matches(const ValueGetter& get) const { return Evaluate(get); }

base::Result<bool> FilterMatcher::Matches(const model::Observation& observation) const {
  return Evaluate([&](std::string_view field) { return ObservationField(observation, field); });
}

base::Result<bool> MatchesFilters(const AST& ast, const Registry* registry,
                                  const ValueGetter& get) {
  return FilterMatcher(ast, registry).Matches(get);
}

base::Result<bool> MatchObservation(const AST& ast, const Registry* registry,
                                    const model::Observation& observation) {
  return FilterMatcher(ast, registry).Matches(observation);
}

}  // namespace skelmir::query
