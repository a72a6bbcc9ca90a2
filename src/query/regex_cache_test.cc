#include "query/regex_cache.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "query/errors.h"
#include "query/match.h"
#include "query/parse.h"
#include "testutil/timing.h"

namespace skelmir::query {
namespace {

// `\pL{n}`: a short text whose program grows with n (about 1,200
// instructions a letter class).
std::string Letters(int copies) { return "\\pL{" + std::to_string(copies) + "}"; }

TEST(PatternBoundsTest, ProgramsBeyondTheBudgetDoNotCompile) {
  struct Case {
    std::string pattern;
    bool compiles;
  };
  const Case cases[] = {
      {"caddy", true},
      {"\\pL{20}", true},
      {"[\\pL\\pN]{1,50}", true},
      {".{1000}", true},
      {"\\w{1000}", true},
      {Letters(400), false},
      {"(\\pL|\\pN|\\pP){100}", false},
      {"(", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompilePattern(c.pattern) != nullptr, c.compiles) << c.pattern;
    EXPECT_EQ(PatternCompiles(c.pattern), c.compiles) << c.pattern;
    auto ast = Parse("logs | where name =~ " + c.pattern, 100);
    EXPECT_EQ(ast.has_value(), c.compiles) << c.pattern;
    if (!c.compiles) {
      EXPECT_EQ(ast.error().message(), "invalid regular expression") << c.pattern;
      // Matching agrees with validation.
      auto got = CompareValue("caddy", c.pattern, "=~", schema::kTypeString);
      ASSERT_FALSE(got) << c.pattern;
      EXPECT_TRUE(got.error().SameAs(ErrValueType));
    }
  }
}

// Refusing a query full of patterns far beyond the budget costs no more than
// compiling one pattern that fits in it (`\pL{50}`): each compile gives up
// as soon as its program outgrows the budget, and the query is refused at its
// first such pattern. Building the whole program of one `\pL{401}` takes
// about ten times that compile, refusing all fifteen patterns about four
// times. Only time shows this, so the bound is set against the compile timed
// in the same run, taking the fastest of a few tries of each: a loaded
// machine slows both alike.
TEST(PatternBoundsTest, RefusingHugePatternsCostsNoMoreThanCompilingOneThatFits) {
  std::string text = "logs";
  for (int i = 0; i < 15; ++i) text += " | where body =~ " + Letters(401 + i);
  auto ast = Parse(text, 100);
  ASSERT_FALSE(ast);
  EXPECT_EQ(ast.error().message(), "invalid regular expression");

  const std::string fits = Letters(50);
  bool compiled = true;
  const auto compile =
      testutil::Fastest(3, [&] { compiled = CompilePattern(fits) != nullptr && compiled; });
  ASSERT_TRUE(compiled);
  const auto refuse = testutil::Fastest(3, [&] { (void)Parse(text, 100); });
  EXPECT_LT(refuse, 2 * compile);
}

TEST(PatternCacheTest, KeepsEachPatternOnceWithinItsByteBudget) {
  const size_t budget = 2 << 20;
  PatternCache cache(budget);
  auto a = cache.Get("a+");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cache.Get("a+"), a);  // the same compiled object
  EXPECT_EQ(cache.Get("("), nullptr);
  EXPECT_EQ(cache.Known("("), false);
  EXPECT_EQ(cache.Known("a+"), true);
  EXPECT_EQ(cache.Known("b+"), std::nullopt);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), EstimatePatternBytes("a+", a.get()) + EstimatePatternBytes("(", nullptr));

  // Distinct patterns, small and large, never take the cache past its budget.
  for (int i = 0; i < 60; ++i) {
    std::string pattern = i % 2 == 0 ? "x" + std::to_string(i) : Letters(i % 12 + 1);
    auto re = cache.Get(pattern);
    ASSERT_NE(re, nullptr) << pattern;
    EXPECT_LE(cache.bytes(), budget);
    EXPECT_GE(cache.size(), 1u);
    EXPECT_EQ(cache.Known(pattern), true);
  }
}

TEST(PatternCacheTest, EstimateCoversProgramAndMatchingStates) {
  auto small = CompilePattern("caddy");
  auto large = CompilePattern("[\\pL\\pN]{1,50}");
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  // Even a small program may build automaton states up to a third of the
  // budget while matching.
  EXPECT_GE(EstimatePatternBytes("caddy", small.get()), kPatternMemoryBytes / 3);
  EXPECT_GE(EstimatePatternBytes("[\\pL\\pN]{1,50}", large.get()),
            static_cast<size_t>(large->ProgramSize()) * 8);
  EXPECT_LE(EstimatePatternBytes("[\\pL\\pN]{1,50}", large.get()), 2 * kPatternMemoryBytes);
}

TEST(PatternCacheTest, ConcurrentUseStaysWithinBudget) {
  const size_t budget = 2 << 20;  // a few entries: the cache starts afresh often
  PatternCache cache(budget);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int n = (i * 7 + t) % 20;
        auto re = cache.Get("^k" + std::to_string(n) + "[0-9]*$");
        if (re == nullptr || !RE2::PartialMatch("k" + std::to_string(n) + "42", *re)) ++wrong;
        if (cache.bytes() > budget) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.bytes(), budget);
}

TEST(PatternCacheTest, EntryLargerThanTheBudgetIsNotKept) {
  PatternCache cache(1024);
  EXPECT_NE(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(PatternCacheTest, ValidationKeepsNothingMatchingKeepsThePattern) {
  // A pattern no other test uses, so the shared cache cannot hold it yet.
  const std::string pattern = "validation[0-9]only";
  auto ast = Parse("logs | where name =~ " + pattern, 100);
  ASSERT_TRUE(ast);
  ASSERT_TRUE(Validate(*ast, 100));
  EXPECT_EQ(SharedPatternCache().Known(pattern), std::nullopt);

  model::Observation o;
  o.name = "validation7only";
  auto got = MatchObservation(*ast, nullptr, o);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(SharedPatternCache().Known(pattern), true);
}

}  // namespace
}  // namespace skelmir::query
