// URL query strings as browsers send them and links carry them, read and
// written the way Go's net/url does.
//
//   ParseQueryString("organization=org_1&view=a+b") ->
//       {"organization": {"org_1"}, "view": {"a b"}}
//   QueryEscape("a b&c") == "a+b%26c"
//
// Pure functions; thread-safe.
#ifndef SKELMIR_BASE_QUERY_STRING_H_
#define SKELMIR_BASE_QUERY_STRING_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skelmir::base {

// Key to its values in the order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Reads a raw query (without "?"): pairs separated by "&", key and value
// split at the first "=" (a pair without "=" has an empty value), "+" read
// as a space, percent escapes decoded, empty pairs skipped. A pair holding
// ";" fails with "invalid semicolon separator in query"; a malformed escape
// fails with "invalid URL escape". Nothing is returned on failure.
Result<QueryValues> ParseQueryString(std::string_view raw);

// Escapes `text` for a query value: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view text);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_QUERY_STRING_H_
