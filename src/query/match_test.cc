/*
 * Checks filter matching at three levels: whole queries against one observation, single typed
 * comparisons, and the getter that turns an observation into texts. Most query cases go through
 * Outcome, which parses the text, matches it and folds the result into one string. The cases lean
 * on the borders between a filter that does not hold and one that is in error, since the two are
 * easy to confuse.
 */
#include "query/match.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "query/errors.h"
#include "query/parse.h"

namespace skelmir::query {
namespace {

// The shared record for the query cases. Body and project are left out so that filters on them
// meet an absent field, whereas `empty` is present with no text.
model::Observation Request() {
  model::Observation o;
  // The last argument is the zone offset in minutes: 02:00 at +120 is midnight UTC.
  o.timestamp = base::Time::Date(2026, 1, 1, 2, 0, 0, 0, 120);  // 00:00Z
  o.name = "caddy.http.request";
  o.severity = "info";
  o.value = 1e6;
  o.attributes = {{"http.status_code", "503"},
                  {"service.id", "api"},
                  {"empty", ""},
                  {"custom", "10"},
                  {"duration_ns", "2e9"}};
  return o;
}

// "" when the match holds, "false" when it does not, else the error text.
std::string Outcome(const std::string& text, const model::Observation& o,
                    const Registry* registry = nullptr) {
  auto ast = Parse(text, 100);
  EXPECT_TRUE(ast) << text << ": " << (ast ? "" : ast.error().message());
  // A marker that no case expects, so a query that fails to parse cannot pass as a match result.
  if (!ast) return "parse";
  auto got = MatchObservation(*ast, registry, o);
  if (!got) {
    // Checks the error's identity as well as the text returned below, because callers recognise it
    // by identity.
    EXPECT_TRUE(got.error().SameAs(ErrValueType)) << text;
    return got.error().message();
  }
  return *got ? "" : "false";
}

TEST(MatchTest, ObservationFilters) {
  const std::string kType = "query value does not match its field type";
  struct Case {
    std::string text;
    std::string want;
  };
  // Some rows need working out. `status < 5e2` compares 503 with 500. `0x1p20` is 1048576, not a
  // million. 01:00 at +01:00 is midnight UTC, equal to the record's time, so `>` fails. `custom <
  // 9` holds because "10" sorts before "9" as text. The last two rows differ only in whether the
  // first filter holds, and so whether the bad value is reached.
  const Case cases[] = {
      {"logs", ""},
      {"logs | where status >= 500", ""},
      {"logs | where status == 503.0", ""},
      {"logs | where status < 5e2", "false"},
      {"logs | where status >= 5xx", kType},
      {"logs | where status != 500 | where service == api", ""},
      {"logs | where service != api", "false"},
      {"logs | where project != anything", "false"},  // absent, whatever the operator
      {"logs | where name =~ caddy", ""},
      {"logs | where name =~ \"^http\"", "false"},
      {"logs | where name =~ CADDY", "false"},
      {"logs | where status =~ 5..", kType},
      {"logs | where value == 1000000", ""},
      {"logs | where value == 0x1p20", "false"},
      {"logs | where value > 1e400", kType},
      {"logs | where value > NaN", kType},
      {"logs | where duration > 1e9", ""},
      {"logs | where timestamp >= 2026-01-01T00:00:00Z", ""},
      {"logs | where timestamp == \"2026-01-01T00:00:00Z\"", ""},
      {"logs | where timestamp > 2026-01-01T01:00:00+01:00", "false"},
      {"logs | where timestamp > yesterday", kType},
      {"logs | where body == x", "false"},
      {"logs | where body != x", "false"},
      {"logs | where empty == \"\"", ""},
      {"logs | where custom < 9", ""},  // unknown fields compare as text
      {"logs | where severity <= info", ""},
      {"logs | where status >= 600 | where status >= 5xx", "false"},
      {"logs | where status >= 500 | where status >= 5xx", kType},
  };
  model::Observation o = Request();
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.text, o), c.want) << c.text;
}

TEST(MatchTest, ObservedValuesOfTheWrongTypeDoNotHold) {
  model::Observation o = Request();
  // An integer field with unreadable text fails both `>=` and `!=`, so `!=` is not the plain
  // opposite of `==`.
  o.attributes["http.status_code"] = "abc";
  o.attributes["flag"] = "yes";
  EXPECT_EQ(Outcome("logs | where status >= 500", o), "false");
  EXPECT_EQ(Outcome("logs | where status != 500", o), "false");

  // A registry types fields that no built-in knows.
  MapRegistry registry;
  // Starts from the unknown-field descriptor and changes only the type, so the results below come
  // from reading the values as booleans.
  schema::Descriptor flag = schema::Unknown("logs", "flag");
  flag.type = "boolean";
  registry.Add(flag);
  // "yes" does not read as a boolean, so the filter fails without an error.
  EXPECT_EQ(Outcome("logs | where flag == true", o, &registry), "false");
  o.attributes["flag"] = "T";
  EXPECT_EQ(Outcome("logs | where flag == true", o, &registry), "");
  // Booleans are ordered with false below true, so "T" is greater than false.
  EXPECT_EQ(Outcome("logs | where flag > false", o, &registry), "");
  EXPECT_EQ(Outcome("logs | where flag == maybe", o, &registry),
            "query value does not match its field type");
  // With no registry the field compares as text, where `maybe` is a valid value that simply
  // differs from "T".
  EXPECT_EQ(Outcome("logs | where flag == maybe", o), "false");  // text without the registry
}

TEST(MatchTest, CompareValue) {
  struct Case {
    const char* observed;
    const char* expected;
    const char* op;
    const char* type;
    int want;  // 1 holds, 0 does not, -1 ErrValueType
  };
  // In the first row 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to the
  // observed value and the two are equal. "<>" is an error for readable strings but gives 0 for
  // "x" as an integer, because the observed value is judged before the operator. "inf" fails
  // because only finite numbers read.
  const Case cases[] = {
      {"9007199254740992", "9007199254740993", "==", "integer", 1},
      {"10", "9", "<", "string", 1},
      {"10", "9", "<", "integer", 0},
      {"\xff", "a", ">", "string", 1},  // bytes compare unsigned
      {"1.5s", "1", ">", "duration", 0},
      {"a", "b", "<>", "string", -1},
      {"a", "b", "=>", "integer", -1},
      {"x", "1", "<>", "integer", 0},  // the observed value fails first
      {"abc", "b", "=~", "string", 1},
      {"abc", "(", "=~", "string", -1},
      {"true", "t", "=~", "boolean", -1},
      {"2026-01-01T00:00:00.5Z", "2026-01-01T00:00:00Z", ">", "time", 1},
      {"not a time", "2026-01-01T00:00:00Z", "<", "time", 0},
      {"0", "False", "==", "boolean", 1},
      {"inf", "1", ">", "float", 0},
      {"", "", "==", "string", 1},
  };
  for (const Case& c : cases) {
    auto got = CompareValue(c.observed, c.expected, c.op, c.type);
    // Folds the three outcomes into one number, so that an error cannot be mistaken for a filter
    // that does not hold.
    int result = got ? (*got ? 1 : 0) : -1;
    EXPECT_EQ(result, c.want) << c.observed << " " << c.op << " " << c.expected << " (" << c.type
                              << ")";
    if (!got) {
      EXPECT_TRUE(got.error().SameAs(ErrValueType));
    }
  }
}

TEST(MatchTest, ObservationGetter) {
  model::Observation o;
  o.timestamp = base::Time::Date(2026, 3, 4, 7, 6, 7, 250000000, 120);
  o.name = "n";
  o.attributes = {{"k", ""}};
  // 07:06:07.25 at +120 minutes is 05:06:07.25 UTC, and the fraction is written without trailing
  // zeros.
  EXPECT_EQ(ObservationField(o, "timestamp"), "2026-03-04T05:06:07.25Z");
  EXPECT_EQ(ObservationField(o, "body"), std::nullopt);
  EXPECT_EQ(ObservationField(o, "value"), std::nullopt);
  // An empty attribute is present, unlike the empty body above, which reads as absent.
  EXPECT_EQ(ObservationField(o, "k"), "");
  EXPECT_EQ(ObservationField(o, "missing"), std::nullopt);
  // Exponents start at a million, where 123456 is still plain, and below 0.0001. The digits are
  // not cut: 1234567 keeps all seven.
  const std::pair<double, const char*> values[] = {{200, "200"},
                                                   {0.5, "0.5"},
                                                   {123456, "123456"},
                                                   {1e6, "1e+06"},
                                                   {1234567, "1.234567e+06"},
                                                   {0.00001, "1e-05"}};
  for (const auto& [v, want] : values) {
    o.value = v;
    EXPECT_EQ(ObservationField(o, "value"), want);
  }
  // A default observation has a zero timestamp, which counts as not set.
  EXPECT_EQ(ObservationField(model::Observation{}, "timestamp"), std::nullopt);
}

TEST(MatchTest, GetterIsAskedForCanonicalFieldsInOrderAndStops) {
  auto ast = Parse("logs | where status == 200 | where route == \"/a\" | where x == 1", 100);
  ASSERT_TRUE(ast);
  // Records each name the getter is asked for, which shows both the alias folding and the point
  // where matching stops.
  std::vector<std::string> asked;
  // The status equals 200, so matching goes on; the route is "/b" and not "/a", so it ends there.
  std::map<std::string, std::string> values = {{"http.status_code", "200"}, {"http.route", "/b"}};
  auto got = MatchesFilters(*ast, nullptr, [&](std::string_view field) {
    asked.emplace_back(field);
    auto it = values.find(std::string(field));
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // `x` must not appear: the result would be false either way, so only this list proves that the
  // third filter was not tried.
  EXPECT_EQ(asked, (std::vector<std::string>{"http.status_code", "http.route"}));
}

}  // namespace
}  // namespace skelmir::query
