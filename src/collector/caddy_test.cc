/*
 * Checks how ParseCaddy turns one JSON log line into an observation, and how ParseRequestTarget
 * splits a request target into path and query. The parsers are called directly instead of through
 * Parse, so its line bounds and delivery check do not apply and a time in 1970 is accepted. Two of
 * the tests are tables whose rows pair an input with the full expected result. Observations are
 * compared there through DescribeAttributes, so an unexpected extra attribute fails a row too.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/collector.h"
#include "collector/collector_testutil.h"
#include "collector/request_target.h"

namespace skelmir::collector {
namespace {

const base::Time kNow = base::Time::Unix(1767225600, 0);  // 2026-01-01
const std::vector<std::string> kNone;
// Names the fields that the rows treat as sensitive; with kNone the same members must leave no
// attribute.
const std::vector<std::string> kAll = {"client_ip", "query", "referrer", "user_agent"};

TEST(CaddyTest, AccessLogExample) {
  // The member ts counts seconds: 90.5 is one minute and 30.5 seconds after the epoch. A duration
  // of 0.25 seconds becomes 250000000 nanoseconds.
  const std::string line =
      R"({"ts":90.5,"status":200,"size":512,"duration":0.25,)"
      R"("request":{"method":"GET","uri":"/a%20b?x=1"}})";
  // With no sensitive field named, the path keeps its written %20 and the query is left out.
  auto plain = ParseCaddy(line, kNow, kNone);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain->timestamp.FormatRFC3339Nano(), "1970-01-01T00:01:30.5Z");
  EXPECT_EQ(plain->name, "caddy.http.request");
  EXPECT_EQ(DescribeAttributes(*plain),
            "duration_ns=250000000 http.method=GET http.path=/a%20b http.response_bytes=512 "
            "http.status_code=200");
  auto with_query = ParseCaddy(line, kNow, {"query"});
  ASSERT_TRUE(with_query);
  EXPECT_EQ(with_query->attributes.at("url.query"), "x=1");
}

TEST(CaddyTest, Records) {
  // Too long for a referrer: the row using it names the referrer as wanted and still expects no
  // such attribute, while its method of 40 letters is cut to 32.
  const std::string long_referrer(5000, 'r');
  // Absent members show their defaults in the rows: status 200, zero size and duration, path "/"
  // and an empty method. A status of 0 also reads as 200, but one written as a string or as 200.0
  // fails the whole line.
  const struct {
    // A usable top-level request_id wins over the header; "has space" is not usable, so the
    // header's req-1 is taken. A request id header with two values gives no identifier, whereas a
    // Referer with two values gives its first.
    std::string line;
    // Client addresses come out in short form, ending in "db8::1" for the long IPv6 row, and one
    // with a zone such as fe80::1%eth0 is dropped. Where a request has both client_ip and
    // remote_ip, client_ip is taken.
    std::vector<std::string> sensitive;
    std::string attributes;  // or the error text
  } cases[] = {
      {"null", kNone,
       "duration_ns=0 http.method= http.path=/ http.response_bytes=0 http.status_code=200"},
      {R"({"status":404})", kNone,
       "duration_ns=0 http.method= http.path=/ http.response_bytes=0 http.status_code=404"},
      // Member names match without regard to case.
      {R"({"STATUS":503,"Request":{"URI":"/x","METHOD":"POST"},"ſize":3})", kNone,
       "duration_ns=0 http.method=POST http.path=/x http.response_bytes=3 http.status_code=503"},
      {R"({"request_id":"has space","request":{"headers":{"x-request-id":["req-1"]}}})", kNone,
       "duration_ns=0 http.method= http.path=/ http.response_bytes=0 http.status_code=200 "
       "request.id=req-1 | correlation=req-1"},
      {R"({"request":{"headers":{"X-Request-Id":["a","b"]}}})", kNone,
       "duration_ns=0 http.method= http.path=/ http.response_bytes=0 http.status_code=200"},
      {R"({"request_id":"ab:1","request":{"headers":{"X-Request-Id":["other"]}}})", kNone,
       "duration_ns=0 http.method= http.path=/ http.response_bytes=0 http.status_code=200 "
       "request.id=ab:1 | correlation=ab:1"},
      {R"({"referrer":")" + long_referrer + R"(","request":{"method":")" +
           std::string(40, 'M') + R"("}})",
       kAll,
       "duration_ns=0 http.method=" + std::string(32, 'M') +
           " http.path=/ http.response_bytes=0 http.status_code=200"},
      {R"({"client_ip":"fe80::1%eth0"})", kAll,
       "duration_ns=0 http.method= http.path=/ http.response_bytes=0 http.status_code=200"},
      {R"({"client_ip":"2001:0db8:0000:0000:0000:0000:0000:0001"})", kAll,
       "client.address=2001:db8::1 duration_ns=0 http.method= http.path=/ "
       "http.response_bytes=0 http.status_code=200"},
      // Real access logs keep these inside the request.
      {R"({"status":0,"request":{"remote_ip":"10.0.0.9","client_ip":"::ffff:10.0.0.1",)"
       R"("method":"GET","uri":"/p?q=1","headers":{"Referer":["https://r/","x"],)"
       R"("User-Agent":["curl/8"],"X-Request-Id":["r-9"]}}})",
       kAll,
       "client.address=::ffff:10.0.0.1 duration_ns=0 http.method=GET http.path=/p "
       "http.request.referrer=https://r/ http.response_bytes=0 http.status_code=200 "
       "request.id=r-9 url.query=q=1 user_agent.original=curl/8 | correlation=r-9"},
      {R"({"request":{"remote_ip":"10.0.0.9","headers":{"Referer":["https://r/"]}}})", kNone,
       "duration_ns=0 http.method= http.path=/ http.response_bytes=0 http.status_code=200"},
      // A lone surrogate escape reads as U+FFFD instead of losing the line.
      {R"({"request":{"uri":"/a\ud800b"}})", kNone,
       "duration_ns=0 http.method= http.path=/a%EF%BF%BDb http.response_bytes=0 "
       "http.status_code=200"},
      {R"({"duration":-0.5})", kNone,
       "duration_ns=-500000000 http.method= http.path=/ http.response_bytes=0 "
       "http.status_code=200"},
      {R"({"status":"200"})", kNone, "invalid Caddy JSON record"},
      {R"({"status":200.0})", kNone, "invalid Caddy JSON record"},
      {R"({"status":1e30})", kNone, "invalid Caddy JSON record"},
      {R"({"size":99999999999999999999})", kNone, "invalid Caddy JSON record"},
      {R"({"ts":1e300})", kNone, "invalid Caddy JSON record"},
      {R"({"duration":1e300})", kNone, "invalid Caddy JSON record"},
      {R"({"ts":1e999})", kNone, "invalid Caddy JSON record"},
      {R"({"request":{"headers":{"X-Request-Id":"one"}}})", kNone, "invalid Caddy JSON record"},
      {R"([1])", kNone, "invalid Caddy JSON record"},
      {R"({} {})", kNone, "invalid Caddy JSON record"},
      {R"({"a":1)", kNone, "invalid Caddy JSON record"},
  };
  for (const auto& tc : cases) {
    auto o = ParseCaddy(tc.line, kNow, tc.sensitive);
    // A row expecting an error also fails when its line parses, since the attributes then differ
    // from the error text.
    EXPECT_EQ(o ? DescribeAttributes(*o) : o.error().message(), tc.attributes) << tc.line;
  }
}

TEST(CaddyTest, TimestampFallsBackToCollectionTime) {
  // Zero and negative times count as absent.
  for (const char* line : {R"({})", R"({"ts":0})", R"({"ts":-5})"}) {
    auto o = ParseCaddy(line, kNow, kNone);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->timestamp == kNow) << line;
  }
  auto o = ParseCaddy(R"({"ts":1767225600.123456789})", kNow, kNone);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->timestamp.Unix(), 1767225600);
  // A double near 1767225600 has steps of 2^-22 seconds, about 238 nanoseconds, so the fraction
  // cannot come back exactly and the check allows 1000.
  EXPECT_NEAR(o->timestamp.Nanosecond(), 123456789, 1000);
}

TEST(RequestTargetTest, PathAndQuery) {
  const struct {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a%20b?x=1", true, "/a%20b", "x=1"},
      {"/a b", true, "/a%20b", ""},
      {"/a%2fb", true, "/a%2fb", ""},
      {"/caf\xc3\xa9", true, "/caf%C3%A9", ""},
      {"/p#frag", true, "/p%23frag", ""},
      {"/p?", true, "/p", ""},
      {"/p?a?b", true, "/p", "a?b"},
      {"*", true, "*", ""},
      {"http://example.com/x/y?z", true, "/x/y", "z"},
      {"https://example.com", true, "", ""},
      {"//host/p", true, "//host/p", ""},
      {"/a%zz", false, "", ""},
      {"/a%2", false, "", ""},
      {"a/b", false, "", ""},
      {"", false, "", ""},
      {":/x", false, "", ""},
      {"/a\tb", false, "", ""},
      {"http://exa mple.com/", false, "", ""},
      {"http://host:port/", false, "", ""},
  };
  for (const auto& tc : cases) {
    auto t = ParseRequestTarget(tc.target);
    ASSERT_EQ(t.has_value(), tc.ok) << tc.target;
    // Refused rows have no path or query to compare.
    if (!t) continue;
    EXPECT_EQ(t->EscapedPath(), tc.path) << tc.target;
    EXPECT_EQ(t->raw_query, tc.query) << tc.target;
  }
}

}  // namespace
}  // namespace skelmir::collector
