/*
 * Checks that errors keep their text and identity through wrapping and joining, that Result
 * carries values and failures, and that Sprintf handles long output. Identity is tested against
 * one shared sentinel, which the tests wrap in different ways and then look for with Is or SameAs.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>

#include "base/format.h"

namespace skelmir::base {
namespace {

const Error kSentinel = Error::New("auth: session not found");

TEST(ErrorTest, WrapPrintsPrefixAndKeepsIdentityThroughDepth) {
  Error e = Wrap("outer", Wrap(Sprintf("record %d", 3), kSentinel));
  EXPECT_EQ(e.message(), "outer: record 3: auth: session not found");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, Error::New("auth: session not found")));  // text is not identity
  // The search runs from an error down to its causes, so a sentinel does not match its own
  // wrapper.
  EXPECT_FALSE(Is(kSentinel, e));
}

TEST(ErrorTest, WithCauseKeepsTextAsGiven) {
  // The text leaves out the sentinel's message, so only the stored cause can make Is succeed.
  Error e = Error::WithCause("quota exceeded: 12 bytes over", kSentinel);
  EXPECT_EQ(e.message(), "quota exceeded: 12 bytes over");
  EXPECT_TRUE(Is(e, kSentinel));
}

TEST(ErrorTest, JoinPrintsOneLineEachAndReachesEveryMember) {
  Error other = Error::New("second");
  Error joined = Error::Join({Wrap("first", kSentinel), other});
  EXPECT_EQ(joined.message(), "first: auth: session not found\nsecond");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Is(joined, other));
  EXPECT_TRUE(Is(Wrap("cycle", joined), other));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Fail("bad input");
    return 7;
  };
  EXPECT_EQ(*parse(true), 7);
  ASSERT_FALSE(parse(false).has_value());
  EXPECT_EQ(parse(false).error().message(), "bad input");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

TEST(ErrorTest, ResultConvertsLikeExpected) {
  // Adopts a plain std::expected, value or error.
  Result<int> adopted = std::expected<int, Error>(5);
  EXPECT_TRUE(adopted == 5);
  Result<int> failed = std::expected<int, Error>(std::unexpected(kSentinel));
  ASSERT_FALSE(failed);
  // Stricter than Is: the error must be the sentinel itself, not a wrapper around it.
  EXPECT_TRUE(failed.error().SameAs(kSentinel));
  // Converts a value the way its constructors allow, move-only ones too.
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  Result<std::unique_ptr<Base>> owned = std::make_unique<Derived>();
  ASSERT_TRUE(owned);
  EXPECT_NE(owned->get(), nullptr);
  Status failed_status = Fail(Wrap("step", kSentinel));
  EXPECT_TRUE(Is(failed_status.error(), kSentinel));
}

TEST(FormatTest, SprintfGrowsPastSmallBuffer) {
  std::string long_arg(1000, 'x');
  // The expected text has 1002 characters: the long argument plus "-5".
  EXPECT_EQ(Sprintf("%s-%d", long_arg.c_str(), 5), long_arg + "-5");
  EXPECT_EQ(Sprintf("%04o", 0644), "0644");
}

}  // namespace
}  // namespace skelmir::base
