// Helpers of the site module's tests.
#ifndef SKELMIR_SITE_SITE_TESTUTIL_H_
#define SKELMIR_SITE_SITE_TESTUTIL_H_

#include <string>

#include "tamsel/component.h"

namespace skelmir::site {

// The markup `c` renders under a background context; a failure is reported
// as a test failure.
std::string RenderToString(const tamsel::Component& c);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_SITE_TESTUTIL_H_
