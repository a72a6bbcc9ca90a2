// URL query strings and escaping, read and written the way browsers and
// Go's net/url do.
//
//   auto values = ParseUrlQuery("organization=o1&window=6h&host=a+b");
//   (*values)["host"] == {"a b"}
//   QueryEscape("a b&c") == "a+b%26c"
//   PathEscape("a b/c") == "a%20b%2Fc"
//
// Pure functions; thread-safe.
#ifndef SKELMIR_BASE_URL_QUERY_H_
#define SKELMIR_BASE_URL_QUERY_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skelmir::base {

// Query key to its values in the order they appear.
using UrlValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Splits `raw` (the part after "?") on "&"; empty pieces are skipped. In
// each "key=value" piece (a piece without "=" is a key with an empty value)
// "+" is a space and "%XX" a byte. Fails with "invalid URL escape" for a
// "%" without two hexadecimal digits and "invalid semicolon separator in
// query" for a ";": a query that is not clear is refused whole, never read
// in part.
Result<UrlValues> ParseUrlQuery(std::string_view raw);

// Decodes one query key or value: "+" is a space, "%XX" a byte; fails with
// "invalid URL escape" for a "%" without two hexadecimal digits.
Result<std::string> QueryUnescape(std::string_view text);

// Escapes text for a query key or value: ASCII letters, digits and "-_.~"
// stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// Escapes text for one path segment: ASCII letters, digits, "-_.~" and
// "$&+,:;=@" stay, every other byte (a space, "/", "?" included) "%XX".
std::string PathEscape(std::string_view text);

// The values as a query string without "?": pairs by key in byte order,
// each key's values in their order, escaped with QueryEscape, joined by
// "&".
std::string EncodeUrlQuery(const UrlValues& values);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_URL_QUERY_H_
