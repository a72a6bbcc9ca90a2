/*
 * Parses the text with the base library, then accepts it only if the parsed parts or value meet
 * the rule, answering yes or no without a cause.
 */
#include "config/value_rules.h"

#include "base/text.h"
#include "base/url.h"

namespace skelmir::config {

bool IsHttpsOrigin(std::string_view raw) {
  auto u = base::ParseUrl(raw);
  return u && base::ToLower(u->scheme) == "https" && !u->host.empty() && !u->has_user &&
         u->opaque.empty() && (u->path.empty() || u->path == "/") && !u->has_query &&
         !u->has_fragment;
}

bool DurationWithin(std::string_view text, base::Duration lo, base::Duration hi,
                    base::Duration* out) {
  auto d = base::ParseDuration(text);
  // `*out` is still untouched here, so a caller's earlier value survives a refusal.
  if (!d || *d < lo || *d > hi) return false;
  *out = *d;
  return true;
}

}  // namespace skelmir::config
