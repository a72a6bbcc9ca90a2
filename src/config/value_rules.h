// Value rules that more than one configuration file applies. Pure and
// thread-safe.
#ifndef SKELMIR_CONFIG_VALUE_RULES_H_
#define SKELMIR_CONFIG_VALUE_RULES_H_

#include <string_view>

#include "base/duration.h"

namespace skelmir::config {

// An absolute HTTPS origin: scheme https (any letter case), a host, no user
// information, a path that is empty or "/", no query and no fragment (not
// even an empty one).
bool IsHttpsOrigin(std::string_view raw);

// True when `text` is a duration text between `lo` and `hi` inclusive; the
// value is stored in `*out`.
bool DurationWithin(std::string_view text, base::Duration lo, base::Duration hi,
                    base::Duration* out);

}  // namespace skelmir::config

#endif  // SKELMIR_CONFIG_VALUE_RULES_H_
