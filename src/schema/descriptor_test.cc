/*
 * Pins the rules that Descriptor and Proposal enforce, and the exact JSON they write and accept.
 * The validation tests start each row from a known-good value, apply one change and compare the
 * resulting message with the wanted one, where an empty message means success. The JSON tests fix
 * the member order and then decode the output again, in strict and lenient mode. The last test
 * covers the fallback descriptor for fields nobody has described. The message texts are compared
 * in full, so rewording one in the validator needs the same change here.
 */
#include "schema/descriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "schema/profile.h"

namespace skelmir::schema {
namespace {

// A descriptor that passes every check, so a row that alters one member fails for that member
// alone. It leaves unit empty, which is valid. Low cardinality with an exact index matters too: a
// row that only raises cardinality to high would hit the rule against that pair.
Descriptor Valid() {
  Descriptor d;
  d.version = 1;
  d.signal = "logs";
  d.field = "http.method";
  d.type = "string";
  d.meaning = "Bounded HTTP request method.";
  d.sensitivity = "internal";
  d.cardinality = "low";
  d.index = "exact";
  d.retention = "raw";
  d.projection_version = 1;
  return d;
}

// Folds both outcomes into one string, so a table can state success as "" and failure as its
// message. error() is read only on the failure branch.
std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().message(); }

// Each row expects a single message, which shows that validation stops at the first failing check
// rather than collecting them.
TEST(DescriptorTest, ValidateChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Descriptor&)> change;
    std::string want;
  };
  // Length limits are tested on both sides: "a" plus 127 bytes makes a 128-byte field that passes,
  // and "a" plus 128 makes 129, which fails. The NUL row passes an explicit length of 3, because
  // building the string from the bare literal would stop at the NUL and leave a valid "a".
  const Case cases[] = {
      {"valid", [](Descriptor&) {}, ""},
      {"version 2", [](Descriptor& d) { d.version = 2; }, "descriptor identity is invalid"},
      {"capital signal", [](Descriptor& d) { d.signal = "Logs"; },
       "descriptor identity is invalid"},
      {"leading digit", [](Descriptor& d) { d.field = "1a"; }, "descriptor identity is invalid"},
      {"leading underscore", [](Descriptor& d) { d.field = "_a"; },
       "descriptor identity is invalid"},
      {"field 129 bytes", [](Descriptor& d) { d.field = "a" + std::string(128, 'b'); },
       "descriptor identity is invalid"},
      {"field 128 bytes", [](Descriptor& d) { d.field = "a" + std::string(127, 'b'); }, ""},
      {"field with newline", [](Descriptor& d) { d.field = "a\n"; },
       "descriptor identity is invalid"},
      {"unit 65 bytes", [](Descriptor& d) { d.unit = std::string(65, 'a'); },
       "descriptor identity is invalid"},
      {"unit 64 bytes", [](Descriptor& d) { d.unit = std::string(64, '%'); }, ""},
      {"unit with space", [](Descriptor& d) { d.unit = "a b"; }, "descriptor identity is invalid"},
      {"bad type", [](Descriptor& d) { d.type = "text"; }, "descriptor type is invalid"},
      {"meaning 512", [](Descriptor& d) { d.meaning = std::string(512, 'm'); }, ""},
      {"meaning 513", [](Descriptor& d) { d.meaning = std::string(513, 'm'); },
       "descriptor meaning is invalid"},
      {"empty meaning", [](Descriptor& d) { d.meaning.clear(); }, "descriptor meaning is invalid"},
      {"meaning with NUL", [](Descriptor& d) { d.meaning = std::string("a\0b", 3); },
       "descriptor meaning is invalid"},
      {"bad sensitivity", [](Descriptor& d) { d.sensitivity = "secret"; },
       "descriptor sensitivity is invalid"},
      {"bad cardinality", [](Descriptor& d) { d.cardinality = "huge"; },
       "descriptor cardinality is invalid"},
      {"bad index", [](Descriptor& d) { d.index = "hash"; }, "descriptor index policy is invalid"},
      {"high exact before retention",
       [](Descriptor& d) {
         // The index stays "exact" from Valid(), so this row breaks two rules at once: high
         // cardinality with an exact index, and an unknown retention. Getting the cardinality
         // message proves that the pair is checked before the retention class.
         d.cardinality = "high";
         d.retention = "forever";
       },
       "high-cardinality exact indexes require a reviewed exception"},
      {"high range", [](Descriptor& d) { d.cardinality = "high", d.index = "range"; }, ""},
      {"high none", [](Descriptor& d) { d.cardinality = "high", d.index = "none"; }, ""},
      {"bad retention", [](Descriptor& d) { d.retention = "forever"; },
       "descriptor retention class is invalid"},
      {"projection version 0", [](Descriptor& d) { d.projection_version = 0; },
       "projection version must be positive"},
      {"projection version negative", [](Descriptor& d) { d.projection_version = -3; },
       "projection version must be positive"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change from leaking into the next.
    Descriptor d = Valid();
    c.change(d);
    EXPECT_EQ(ErrorOf(d.Validate()), c.want) << c.name;
  }
}

// A proposal checks its descriptor as well as its own evidence, and a descriptor failure comes
// back with the descriptor's message unchanged.
TEST(ProposalTest, Validate) {
  struct Case {
    const char* name;
    std::function<void(Proposal&)> change;
    std::string want;
  };
  // The bounds differ by member: zero estimated bytes pass but zero observed values do not. The
  // count of examples and the content of each one fail with different messages, so 17 well-formed
  // examples report the evidence, while a single empty one reports the query.
  const Case cases[] = {
      {"valid", [](Proposal&) {}, ""},
      {"zero bytes", [](Proposal& p) { p.estimated_bytes = 0; }, ""},
      {"bad descriptor", [](Proposal& p) { p.descriptor.type = "x"; },
       "descriptor type is invalid"},
      {"no values", [](Proposal& p) { p.observed_values = 0; }, "proposal evidence is invalid"},
      {"negative bytes", [](Proposal& p) { p.estimated_bytes = -1; },
       "proposal evidence is invalid"},
      {"16 examples", [](Proposal& p) { p.example_queries.assign(16, "logs"); }, ""},
      {"17 examples", [](Proposal& p) { p.example_queries.assign(17, "logs"); },
       "proposal evidence is invalid"},
      {"empty example", [](Proposal& p) { p.example_queries.push_back(""); },
       "proposal example query is invalid"},
      {"4096 example", [](Proposal& p) { p.example_queries.push_back(std::string(4096, 'q')); },
       ""},
      {"4097 example", [](Proposal& p) { p.example_queries.push_back(std::string(4097, 'q')); },
       "proposal example query is invalid"},
      {"NUL example", [](Proposal& p) { p.example_queries.push_back(std::string("a\0", 2)); },
       "proposal example query is invalid"},
  };
  for (const Case& c : cases) {
    // The values are 3 observed values, 10 estimated bytes and one example query. Rows that call
    // push_back therefore test a list of two, with the bad entry second, whereas assign replaces
    // the list.
    Proposal p{Valid(), 3, 10, {"logs | where http.method == GET"}};
    c.change(p);
    EXPECT_EQ(ErrorOf(p.Validate()), c.want) << c.name;
  }
}

// The text is compared byte for byte, so member order and the absence of whitespace are part of
// the expected form.
TEST(DescriptorTest, JsonForm) {
  Descriptor d = Valid();
  EXPECT_EQ(d.ToJson(),
            R"({"version":1,"signal":"logs","field":"http.method","type":"string",)"
            R"("meaning":"Bounded HTTP request method.","sensitivity":"internal",)"
            R"("cardinality":"low","index":"exact","retention":"raw","projection_version":1})");
  // With an empty unit the member was left out above; once set, it appears between type and
  // meaning.
  d.unit = "ms";
  // Unlike an empty unit, a zero estimated_bytes and an empty example list are still written, as 0
  // and [].
  Proposal p{d, 2, 0, {}};
  EXPECT_EQ(p.ToJson(), R"({"descriptor":{"version":1,"signal":"logs","field":"http.method",)"
                        R"("type":"string","unit":"ms","meaning":"Bounded HTTP request method.",)"
                        R"("sensitivity":"internal","cardinality":"low","index":"exact",)"
                        R"("retention":"raw","projection_version":1},"observed_values":2,)"
                        R"("estimated_bytes":0,"example_queries":[]})");
}

// Encoding followed by decoding must give an equal value; unit is set so that the optional member
// takes part too.
TEST(DescriptorTest, JsonRoundTrip) {
  Descriptor d = Valid();
  d.unit = "ms";
  auto back = DecodeDescriptor(d.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  Proposal p{d, 4, 9, {"logs | where http.method == GET"}};
  auto proposal = DecodeProposal(p.ToJson());
  ASSERT_TRUE(proposal);
  EXPECT_EQ(*proposal, p);

  std::string extra = d.ToJson();
  // Inserting at size() - 1 puts the text just before the closing brace, so
  // {...,"projection_version":1} becomes {...,"projection_version":1,"note":"x"}. That is still
  // well-formed JSON, which leaves the unknown member as the only reason for the strict decoder to
  // refuse it.
  extra.insert(extra.size() - 1, R"(,"note":"x")");
  EXPECT_EQ(DecodeDescriptor(extra).error().message(), "descriptor JSON is invalid");
  EXPECT_TRUE(DecodeDescriptor(extra, JsonMode::kLenient));
  std::string nested = R"({"descriptor":{"version":1,"extra":2},"observed_values":1})";
  // A problem inside the nested descriptor is reported with the proposal's message, not the
  // descriptor's.
  EXPECT_EQ(DecodeProposal(nested).error().message(), "proposal JSON is invalid");
  EXPECT_EQ(DecodeDescriptor(R"({"version":1.0})").error().message(), "descriptor JSON is invalid");
}

// The fallback takes the cautious end of each policy: sensitive, high cardinality and no index.
// High cardinality with index "none" also avoids the rule against high-cardinality exact indexes,
// so the result validates.
TEST(UnknownTest, SensitiveAndValidForGoodNames) {
  Descriptor d = Unknown("logs", "my.custom_field");
  EXPECT_TRUE(d.Validate());
  EXPECT_EQ(d.type, "string");
  EXPECT_EQ(d.unit, "");
  EXPECT_EQ(d.meaning, "Unreviewed field retained in raw evidence.");
  EXPECT_EQ(d.sensitivity, "sensitive");
  EXPECT_EQ(d.cardinality, "high");
  EXPECT_EQ(d.index, "none");
  EXPECT_EQ(d.retention, "raw");
  EXPECT_EQ(d.projection_version, 1);
  // Unknown() returns a descriptor even for a malformed name, so a caller that takes names from
  // outside has to call Validate() to learn that "9lives", with its leading digit, is refused.
  EXPECT_EQ(ErrorOf(Unknown("logs", "9lives").Validate()), "descriptor identity is invalid");
}

}  // namespace
}  // namespace skelmir::schema
