// Absolute URLs split the way Go's net/url.Parse splits them, for the checks
// of origins and subjects in configuration and requests.
//
//   ParseUrl("https://user@h:8443/p?q#f") -> scheme "https", has_user, host
//   "h:8443", path "/p", has_query, has_fragment
//   ParseUrl("mailto:ops@example.com") -> scheme "mailto", opaque
//   "ops@example.com"
//
// `has_query` and `has_fragment` are true for a "?" or "#" even when nothing
// follows it. Control bytes, an empty scheme before ":" and a host with
// characters no host may hold fail (nullopt). Pure and thread-safe.
#ifndef SKELMIR_BASE_URL_H_
#define SKELMIR_BASE_URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace skelmir::base {

struct UrlParts {
  std::string scheme;
  bool has_user = false;
  std::string host;  // with port
  std::string opaque;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

std::optional<UrlParts> ParseUrl(std::string_view raw);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_URL_H_
