/*
 * Tests that a scope with one bad identifier fails with a message naming that member's key.
 */
#include "model/scope.h"

#include <string>

#include <gtest/gtest.h>

namespace skelmir::model {
namespace {

TEST(ScopeTest, EachIdentifierNamesItsOwnKey) {
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_TRUE((Scope{"org", "proj", "env", "svc"}.Validate()));
  struct Case {
    Scope scope;
    std::string want;
  } cases[] = {
      {{"", "p", "e", "s"}, "organization_id length must be between 1 and 128"},
      {{"o", "p q", "e", "s"}, "project_id contains an invalid character"},
      {{"o", "p", std::string(129, 'e'), "s"}, "environment_id length must be between 1 and 128"},
      {{"o", "p", "e", "s/"}, "service_id contains an invalid character"},
  };
  for (const Case& c : cases) {
    base::Status s = c.scope.Validate();
    // ASSERT stops here on a pass, as there would be no error to read below.
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

}  // namespace
}  // namespace skelmir::model
