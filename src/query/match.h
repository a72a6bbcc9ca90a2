// Evaluating a tree's `where` filters in memory: over raw and cold records,
// metric rollup rows and, in the agent, each observation of a delivered
// batch. Filter and observed values are texts; the field's descriptor type
// decides how they compare.
//
// Regular expressions are compiled through a shared bounded cache, so a
// pattern is compiled once however many records it is matched against.
// Everything here is pure and thread-safe; the getter runs on the caller's
// thread.
#ifndef SKELMIR_QUERY_MATCH_H_
#define SKELMIR_QUERY_MATCH_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/batch.h"
#include "query/ast.h"
#include "query/catalogue.h"

namespace re2 {
class RE2;
}

namespace skelmir::query {

// Takes a canonical field name; returns its value as text, or nullopt when
// the field is absent.
using ValueGetter = std::function<std::optional<std::string>(std::string_view field)>;

// True when every filter holds (or there are none). Filters are evaluated in
// order and evaluation stops at the first that does not hold; an absent
// field does not hold, whatever the operator. The only error is
// ErrValueType (a filter value that does not read as its field's type, a
// regular expression on a non-string field or one that does not compile, an
// unknown operator); it comes with false. `registry` may be null.
base::Result<bool> MatchesFilters(const AST& ast, const Registry* registry, const ValueGetter& get);

// MatchesFilters over one observation of the batch model.
base::Result<bool> MatchObservation(const AST& ast, const Registry* registry,
                                    const model::Observation& observation);

// The typed comparison of one observed text with one filter value under
// `op` and the descriptor type `type`. An observed text that does not read
// as the type gives false, never an error.
base::Result<bool> CompareValue(std::string_view observed, std::string_view expected,
                                std::string_view op, std::string_view type);

// The value getter of one observation: body, name, severity, trace_id,
// span_id and correlation_id when not empty; value in its shortest form;
// timestamp in UTC RFC 3339 when set; any other name reads the attribute of
// that name (an empty attribute is present).
std::optional<std::string> ObservationField(const model::Observation& observation,
                                            std::string_view field);

// The filters of one tree resolved once (canonical fields, descriptor types,
// compiled patterns), for matching many records. Gives exactly the results
// of MatchesFilters. Immutable after construction; thread-safe.
class FilterMatcher {
 public:
  FilterMatcher(const AST& ast, const Registry* registry);

  base::Result<bool> Matches(const ValueGetter& get) const;
  base::Result<bool> Matches(const model::Observation& observation) const;

 private:
  struct Prepared {
    std::string field;  // canonical
    std::string op;
    std::string value;
    schema::Type type;
    std::shared_ptr<const re2::RE2> pattern;  // for =~ on strings; null when it does not compile
  };
  template <typename Getter>
  base::Result<bool> Evaluate(const Getter& get) const;

  std::vector<Prepared> filters_;
};

}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_MATCH_H_
