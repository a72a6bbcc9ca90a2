/*
 * Tests AlertTransition::Validate with a table of single changes to a valid example. Each case
 * names the exact message it expects, which tells the three groups of checks apart. Numeric and
 * time limits are tried on the last accepted value, the first refused one, or both. The example's
 * own observation time serves as now, so the time cases are exact offsets and not dependent on
 * when the test runs.
 */
#include "model/alert_transition.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "model/batch.h"
#include "model/model_testutil.h"

namespace skelmir::model {
namespace {

using testing::ExampleObservedAt;
using testing::ExampleTransition;

// The texts are written out here because Validate's messages are fixed: a change of wording must
// fail this test.
constexpr char kIdentity[] = "alert transition identity is invalid";
constexpr char kState[] = "alert transition state is invalid";
constexpr char kRange[] = "alert transition time range is invalid";

TEST(AlertTransitionTest, Validate) {
  const base::Time now = ExampleObservedAt();
  struct Case {
    const char* name;
    std::function<void(AlertTransition&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](AlertTransition&) {}, ""},
      {"version 2", [](AlertTransition& t) { t.version = 2; }, kIdentity},
      {"bad rule id", [](AlertTransition& t) { t.rule_id = "a b"; }, kIdentity},
      {"revision 0", [](AlertTransition& t) { t.rule_revision = 0; }, kIdentity},
      {"revision 1000000", [](AlertTransition& t) { t.rule_revision = 1000000; }, ""},
      {"revision 1000001", [](AlertTransition& t) { t.rule_revision = 1000001; }, kIdentity},
      {"epoch upper", [](AlertTransition& t) { t.agent_epoch = std::string(32, 'A'); }, kIdentity},
      {"sequence 0", [](AlertTransition& t) { t.sequence = 0; }, kIdentity},
      {"sequence 2^63", [](AlertTransition& t) { t.sequence = kMaxSequence + 1; }, kIdentity},
      {"sequence 2^63-1", [](AlertTransition& t) { t.sequence = kMaxSequence; }, ""},
      {"bad stream", [](AlertTransition& t) { t.stream_id = ""; }, kIdentity},
      {"batch sequence 2^63", [](AlertTransition& t) { t.batch_sequence = kMaxSequence + 1; },
       kIdentity},
      {"short digest", [](AlertTransition& t) { t.segment_digest = std::string(63, '0'); },
       kIdentity},
      {"state Matched", [](AlertTransition& t) { t.state = "Matched"; }, kState},
      {"state clear", [](AlertTransition& t) { t.state = "clear"; }, ""},
      {"state error", [](AlertTransition& t) { t.state = "error"; }, ""},
      {"identity before state",
       [](AlertTransition& t) {
         // Both the identity and the state are wrong here. Getting the identity message proves
         // that it is checked first.
         t.state = "";
         t.version = 0;
       },
       kIdentity},
      {"window 24h",
       [](AlertTransition& t) { t.window_start = t.window_end.Add(-24 * base::kHour); }, ""},
      {"window 24h+1ns",
       [](AlertTransition& t) { t.window_start = t.window_end.Add(-24 * base::kHour - 1); },
       kRange},
      {"zero window start", [](AlertTransition& t) { t.window_start = base::Time(); }, kRange},
      {"end before start",
       [](AlertTransition& t) { t.window_start = t.window_end.Add(base::kSecond); }, kRange},
      {"observed before end", [](AlertTransition& t) { t.observed_at = t.window_end.Add(-1); },
       kRange},
      {"observed 10m ahead",
       [now](AlertTransition& t) { t.observed_at = now.Add(10 * base::kMinute); }, ""},
      {"observed past 10m ahead",
       [now](AlertTransition& t) { t.observed_at = now.Add(10 * base::kMinute + 1); }, kRange},
      {"observed 7 days back",
       [now](AlertTransition& t) {
         // One nanosecond too old. The window moves along with observed_at, since otherwise
         // observed_at would lie before window_end and the case would fail on that rule instead of
         // the 7-day limit.
         t.observed_at = now.Add(-7 * 24 * base::kHour - 1);
         t.window_end = t.observed_at;
         t.window_start = t.observed_at;
       },
       kRange},
  };
  for (const Case& c : cases) {
    AlertTransition t = ExampleTransition();
    c.change(t);
    base::Status s = t.Validate(now);
    // Success becomes the empty string, so an empty want means that the transition must be
    // accepted.
    EXPECT_EQ(s ? "" : s.error().message(), c.want) << c.name;
  }
  // The example passes the identity and state checks, so the range message can only come from the
  // time checks, which refuse an unset now.
  base::Status zero_now = ExampleTransition().Validate(base::Time());
  ASSERT_FALSE(zero_now);
  EXPECT_EQ(zero_now.error().message(), kRange);
}

}  // namespace
}  // namespace skelmir::model
