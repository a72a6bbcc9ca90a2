/*
 * Feeds single JSON lines to ParseRequestLog and compares what comes out with expected text. One
 * table covers attributes, the opt-in for sensitive fields, durations and refusals; a second
 * covers which time member wins. Both use the same fixed collection time, so a record without a
 * usable time has a known result. DescribeAttributes flattens an observation into one string,
 * which lets a single column hold either the attributes or an error message.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/collector.h"
#include "collector/collector_testutil.h"

namespace skelmir::collector {
namespace {

// Passed as the collection time, and expected back when a record has no valid time of its own.
const base::Time kNow = base::Time::Unix(1767225600, 0);  // 2026-01-01
// Opts in to nothing, so a record with a referer, address, query, user agent and session must come
// out empty.
const std::vector<std::string> kNone;
// The five names ParseRequestLog looks up before it copies a sensitive member.
const std::vector<std::string> kAll = {"client_ip", "query", "referrer", "session_id",
                                       "user_agent"};

// Each row is a whole record. Limits are tested from both sides: a duration_ns of 604800000000000
// passes and 604800000000001 is refused. Rows that expect an empty string still have to parse, as
// an error would show its message instead.
TEST(RequestLogTest, Records) {
  const struct {
    std::string line;
    std::vector<std::string> sensitive;
    // Attributes are listed in key order, and a correlation ID follows after " | " when there is
    // one.
    std::string attributes;  // or the error text
  } cases[] = {
      {"null", kAll, ""},
      {"{}", kAll, ""},
      {R"({"method":"GET","route":"/users/{id}","status":200,"bytes":2.5e3,)"
       R"("authorization_outcome":"allowed","request_id":"r-1","extra":[1,{"a":"}"}]})",
       kNone,
       "auth.outcome=allowed http.method=GET http.response_bytes=2.5e3 http.route=/users/{id} "
       "http.status_code=200 request.id=r-1 | correlation=r-1"},
      {R"({"status":"200","bytes":true,"method":7})", kNone, ""},
      {R"({"status":1e400})", kNone, ""},
      {R"({"status" : -1 , "status": 201})", kNone, "http.status_code=201"},
      {R"({"request_id":"has space"})", kNone, " | correlation=has space"},
      {R"({"method":"GE\nT","route":"/a\u0000b"})", kNone, ""},
      {R"({"referrer":"https://r/"})", kAll, ""},
      {R"({"referer":"https://r/","client_ip":"192.168.001.1","query":"a=1",)"
       R"("user_agent":"ua","session_id":"s1"})",
       kAll, "http.request.referrer=https://r/ session.id=s1 url.query=a=1 user_agent.original=ua"},
      {R"({"referer":"https://r/","client_ip":"::FFFF:10.0.0.1","query":"a=1",)"
       R"("user_agent":"ua","session_id":"s1"})",
       kNone, ""},
      {R"({"client_ip":"::FFFF:10.0.0.1"})", {"client_ip"}, "client.address=::ffff:10.0.0.1"},
      // Durations.
      {R"({"duration_ms":1.5})", kNone, "duration_ns=1500000"},
      {R"({"duration_ms":0.0000005})", kNone, "duration_ns=1"},
      {R"({"duration_ns":10,"duration_ms":null})", kNone, "duration_ns=10"},
      {R"({"duration_micros":7})", kNone, "duration_ns=7000"},
      {R"({"duration_ns":604800000000000})", kNone, "duration_ns=604800000000000"},
      {R"({"duration_ms":604800000})", kNone, "duration_ns=604800000000000"},
      {R"({"duration_ns":10,"duration_micros":1})", kNone,
       "requestlog record has conflicting duration fields"},
      {R"({"duration_ns":"x","duration_ms":1})", kNone,
       "requestlog record has conflicting duration fields"},
      {R"({"duration_micros":"5"})", kNone, "requestlog duration is invalid"},
      {R"({"duration_ms":604800000.001})", kNone, "requestlog duration is invalid"},
      {R"({"duration_ns":604800000000001})", kNone, "requestlog duration is invalid"},
      {R"({"duration_micros":604800000001})", kNone, "requestlog duration is invalid"},
      {R"({"duration_ns":99999999999999999999})", kNone, "requestlog duration is invalid"},
      {R"({"duration_ns":-1})", kNone, "requestlog duration is invalid"},
      {R"({"duration_ns":1.0})", kNone, "requestlog duration is invalid"},
      {R"({"duration_ns":1e3})", kNone, "requestlog duration is invalid"},
      {R"({"duration_ms":-0.5})", kNone, "requestlog duration is invalid"},
      {R"({"duration_ms":1e999})", kNone, "requestlog duration is invalid"},
      {R"({"duration_ms":[1]})", kNone, "requestlog duration is invalid"},
      {R"([])", kNone, "invalid requestlog JSON record"},
      {R"("text")", kNone, "invalid requestlog JSON record"},
      {R"({"a":1} x)", kNone, "invalid requestlog JSON record"},
      // A lone surrogate escape reads as U+FFFD.
      {R"({"route":"/\udc00"})", kNone, "http.route=/\xef\xbf\xbd"},
  };
  for (const auto& tc : cases) {
    auto o = ParseRequestLog(tc.line, kNow, tc.sensitive);
    // Success and failure share one comparison, so a record that is wrongly accepted or refused
    // shows up as a text mismatch, with the line printed.
    EXPECT_EQ(o ? DescribeAttributes(*o) : o.error().message(), tc.attributes) << tc.line;
    if (o) { EXPECT_EQ(o->name, "application.http.request"); }
  }
}

// Covers the order observed_at, timestamp, time, and the fall through from a value that is not a
// string or not a real date, such as February 30. An offset is converted: 23:00 at +01:00 is
// 22:00Z.
TEST(RequestLogTest, TimeMembers) {
  const struct {
    const char* line;
    const char* time;  // nullptr: the collection time
  } cases[] = {
      {R"({"timestamp":"yesterday","time":"2025-12-31T23:00:00+01:00"})",
       "2025-12-31T22:00:00Z"},
      {R"({"observed_at":"2025-12-31T10:00:00.123456789Z","time":"2025-01-01T00:00:00Z"})",
       "2025-12-31T10:00:00.123456789Z"},
      {R"({"observed_at":5,"timestamp":"2025-12-30T00:00:00Z"})", "2025-12-30T00:00:00Z"},
      {R"({"timestamp":"2025-02-30T00:00:00Z"})", nullptr},
      {R"({"time":null})", nullptr},
  };
  for (const auto& tc : cases) {
    auto o = ParseRequestLog(tc.line, kNow, kNone);
    // The next check dereferences the result, so a refused record has to stop the test here.
    ASSERT_TRUE(o) << tc.line;
    // Nanoseconds are compared too, so a fraction such as .123456789 must survive parsing.
    EXPECT_EQ(*o->timestamp.FormatRFC3339Nano(),
              tc.time ? tc.time : *kNow.FormatRFC3339Nano())
        << tc.line;
  }
}

}  // namespace
}  // namespace skelmir::collector
