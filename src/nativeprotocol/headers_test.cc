/*
 * These tests pin how a batch envelope is written to request headers and read back. One valid
 * envelope is the starting point: a helper writes it into a header map, and a test then changes
 * one header at a time, so a parse failure can be traced to that change. Failures are compared by
 * exact message, which keeps a missing or ambiguous header apart from one whose value is
 * unacceptable. The header map's own name handling is checked too, because the parser's lookups
 * rest on it.
 */
#include "nativeprotocol/headers.h"

#include <string>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/time.h"
#include "model/canonical.h"

namespace skelmir::nativeprotocol {
namespace {

constexpr char kIncomplete[] = "native batch envelope headers are incomplete";
constexpr char kInvalid[] = "native batch envelope headers are invalid";

// Each field has to pass validation by itself, since the other tests take this envelope as the
// accepted baseline. The first time carries 250 ms so that the fraction is exercised as well; it
// is written as ".25", without the trailing zero.
model::BatchEnvelope Envelope() {
  model::BatchEnvelope e;
  e.version = 1;
  e.stream_id = "caddy.access";
  e.sequence = 7;
  e.signal = "logs";
  e.wire_digest = std::string(64, 'a');
  e.batch_digest = std::string(64, 'b');
  e.record_count = 2;
  e.encoded_bytes = 300;
  e.first_observed_at = base::Time::Date(2026, 3, 4, 5, 6, 7, 250 * base::kMillisecond);
  e.last_observed_at = base::Time::Date(2026, 3, 4, 5, 7, 0, 0);
  return e;
}

HeaderMap Headers() {
  HeaderMap h;
  SetHeaders(h, Envelope());
  return h;
}

// Returns the empty string when parsing succeeds, so an expected "" means the headers are
// accepted. The default maximum of 1000 is the bound that the Skelmir-Encoded-Bytes rows below
// probe from both sides.
std::string ParseError(const HeaderMap& h, int64_t max = 1000) {
  auto e = ParseHeaders(h, max);
  return e ? "" : e.error().message();
}

TEST(HeaderMapTest, CaseInsensitiveNamesAndCanonicalKeys) {
  EXPECT_EQ(CanonicalHeaderKey("skelmir-stream-ID"), "Skelmir-Stream-Id");
  EXPECT_EQ(CanonicalHeaderKey("SKELMIR-WIRE-SHA256"), "Skelmir-Wire-Sha256");
  // A name containing a space comes back unchanged instead of being recapitalised.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  HeaderMap h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Add("x-b", "3");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string_view>{"1", "2"}));
  h.Set("x-A", "4");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string_view>{"4"}));
  // Set took out both earlier X-A lines and put the new one at the end, behind X-B, instead of
  // overwriting in place.
  EXPECT_EQ(h.lines().back().first, "X-A");
  h.Remove("X-B");
  EXPECT_TRUE(h.Values("x-b").empty());
}

TEST(HeadersTest, WritesTenHeadersInOrder) {
  HeaderMap h;
  h.Add("skelmir-sequence", "99");  // replaced, not repeated
  h.Add("Other", "kept");
  SetHeaders(h, Envelope());
  std::vector<HeaderMap::Line> want = {
      {"Other", "kept"},
      {"Skelmir-Batch-Version", "1"},
      {"Skelmir-Stream-Id", "caddy.access"},
      {"Skelmir-Sequence", "7"},
      {"Skelmir-Signal", "logs"},
      {"Skelmir-Wire-Sha256", std::string(64, 'a')},
      {"Skelmir-Batch-Sha256", std::string(64, 'b')},
      {"Skelmir-Record-Count", "2"},
      {"Skelmir-Encoded-Bytes", "300"},
      {"Skelmir-First-Observed-At", "2026-03-04T05:06:07.25Z"},
      {"Skelmir-Last-Observed-At", "2026-03-04T05:07:00Z"},
  };
  // The comparison covers order as well as content: the stale sequence line is gone, the unrelated
  // header keeps its place at the front, and the names appear in canonical form, such as
  // Skelmir-Stream-Id for Skelmir-Stream-ID.
  EXPECT_EQ(h.lines(), want);
}

TEST(HeadersTest, RoundTrip) {
  auto e = ParseHeaders(Headers(), 1000);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(*e == Envelope());
  // Names are found whatever their case.
  HeaderMap lower;
  // Held in a named variable so that the map outlives the loop; a temporary inside the range
  // expression could be destroyed before the first pass.
  const HeaderMap written = Headers();
  for (const auto& [name, value] : written.lines()) {
    std::string n = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.Add(n, value);
  }
  EXPECT_EQ(ParseError(lower), "");
}

TEST(HeadersTest, IncompleteHeaders) {
  for (std::string_view name : kEnvelopeHeaders) {
    HeaderMap missing = Headers();
    missing.Remove(name);
    EXPECT_EQ(ParseError(missing), kIncomplete) << name;

    HeaderMap repeated = Headers();
    // Copied into its own string because Values returns views, which the Add on the same map could
    // leave dangling.
    const std::string value(repeated.Values(name)[0]);
    repeated.Add(name, value);  // even the same value twice
    EXPECT_EQ(ParseError(repeated), kIncomplete) << name;

    HeaderMap empty = Headers();
    empty.Set(name, "");
    EXPECT_EQ(ParseError(empty), kIncomplete) << name;
  }
}

// Each row replaces one header of the valid set. The number rules differ by field: a sequence
// refuses a plus sign while a record count takes one, and both accept leading zeros.
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The digest row has
// the right length of 64 and fails for its capitals. 07:06:07.25+02:00 is the same instant as the
// original 05:06:07.25Z, so it still precedes the last time.
TEST(HeadersTest, Values) {
  struct Case {
    const char* header;
    const char* value;
    std::string want;
  } cases[] = {
      {"Skelmir-Sequence", "0", kInvalid},
      {"Skelmir-Sequence", "+5", kInvalid},
      {"Skelmir-Sequence", "-5", kInvalid},
      {"Skelmir-Sequence", "007", ""},
      {"Skelmir-Sequence", "18446744073709551616", kInvalid},
      {"Skelmir-Record-Count", "+2", ""},
      {"Skelmir-Record-Count", "0002", ""},
      {"Skelmir-Record-Count", "x", kInvalid},
      {"Skelmir-Record-Count", "5001", kInvalid},
      {"Skelmir-Batch-Version", "2", kInvalid},
      {"Skelmir-Encoded-Bytes", "1000", ""},
      {"Skelmir-Encoded-Bytes", "1001", kInvalid},
      {"Skelmir-Encoded-Bytes", "0", kInvalid},
      {"Skelmir-Wire-SHA256", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789",
       kInvalid},
      {"Skelmir-Stream-ID", "a b", kInvalid},
      {"Skelmir-Signal", "Logs", kInvalid},
      {"Skelmir-First-Observed-At", "2026-03-04T07:06:07.25+02:00", ""},
      {"Skelmir-First-Observed-At", "2026-03-04 05:06:07Z", kInvalid},
      {"Skelmir-Last-Observed-At", "2026-03-04T05:06:07Z", kInvalid},  // before first
  };
  for (const Case& c : cases) {
    HeaderMap h = Headers();
    h.Set(c.header, c.value);
    EXPECT_EQ(ParseError(h), c.want) << c.header << ": " << c.value;
  }
}

TEST(HeadersTest, OffsetTimesConvertToUTC) {
  HeaderMap h = Headers();
  h.Set("Skelmir-First-Observed-At", "2026-03-04T07:06:07.25+02:00");
  auto e = ParseHeaders(h, 1000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first_observed_at, Envelope().first_observed_at);
  // The +02:00 must not survive parsing: the result has to carry a zero offset as well as the
  // right instant.
  EXPECT_EQ(e->first_observed_at.offset_minutes(), 0);
}

}  // namespace
}  // namespace skelmir::nativeprotocol
