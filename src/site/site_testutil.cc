/*
 * Renders a component into an in-memory writer and turns a failed render into a non-fatal test
 * failure.
 */
#include "site/site_testutil.h"

#include <gtest/gtest.h>

namespace skelmir::site {

std::string RenderToString(const tamsel::Component& c) {
  base::Context ctx;
  tamsel::StringWriter w;
  base::Status st = tamsel::Render(&ctx, &w, &c);
  EXPECT_TRUE(st) << st.error().message();
  return w.str();
}

}  // namespace skelmir::site
