/*
 * Checks the shared request and answer helpers, mostly with tables of inputs and expected results.
 * The failure output names the case by its input or message. Bodies are attached to a bare Request
 * and answers are read from a bare Response, so no server or store is started.
 */
#include "httpserver/responses.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "httpcore/body.h"

namespace skelmir::httpserver {
namespace {

// The refused values cover an empty credential, a trailing space, a doubled space, a tab inside, a
// lower-case scheme, another scheme and an empty header.
TEST(ResponsesTest, Bearer) {
  struct Case {
    std::string value;
    std::optional<std::string> credential;
  } cases[] = {
      {"Bearer skl1.a.b", "skl1.a.b"}, {"Bearer ", std::nullopt},     {"Bearer x ", std::nullopt},
      {"bearer x", std::nullopt},      {"Bearer  x", std::nullopt},   {"Bearer a\tb", std::nullopt},
      {"Basic x", std::nullopt},       {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Bearer(c.value), c.credential) << c.value;
}

// " application/json ;" is accepted with `parameters` false: the semicolon alone does not count as
// a parameter. "charset" without '=' makes the whole value fail.
TEST(ResponsesTest, ParseMediaType) {
  struct Case {
    const char* value;
    bool ok;
    const char* type;
    bool parameters;
  } cases[] = {
      {"application/json", true, "application/json", false},
      {"Application/JSON", true, "application/json", false},
      {" application/json ;", true, "application/json", false},
      {"application/json; charset=utf-8", true, "application/json", true},
      {"application/json; charset=\"utf-8\"", true, "application/json", true},
      {"application/json; charset", false, "", false},
      {"application", false, "", false},
      {"", false, "", false},
      {"application/json x", false, "", false},
  };
  for (const Case& c : cases) {
    auto m = ParseMediaType(c.value);
    ASSERT_EQ(m.has_value(), c.ok) << c.value;
    // Refused values end here; their `type` and `parameters` columns are placeholders that are not
    // compared.
    if (!m) continue;
    EXPECT_EQ(m->type, c.type) << c.value;
    EXPECT_EQ(m->has_parameters, c.parameters) << c.value;
  }
}

// The body {"a":"x"} is 9 bytes long, so it fits a limit of 9. One trailing space makes it 10 and
// fails, although the same kind of whitespace passes under a limit of 64.
TEST(ResponsesTest, DecodeOneTakesExactlyOneValueWithinTheLimit) {
  struct Case {
    std::string body;
    int64_t limit;
    bool ok;
  } cases[] = {
      {"{\"a\":\"x\"} \n", 64, true},
      {"{\"a\":null}", 64, true},
      {"{\"a\":\"x\"}{}", 64, false},
      {"{\"a\":\"x\"} junk", 64, false},
      {"", 64, false},
      {"{\"b\":null}", 64, false},  // undeclared, even when null
      {"{\"a\":\"x\"}", 9, true},   // exactly the limit
      {"{\"a\":\"x\"} ", 9, false},  // one byte over
  };
  for (const Case& c : cases) {
    httpmsg::Request req;
    httpcore::AttachBody(req, httpcore::StringBody(c.body));
    std::string a;
    // The reader declares the member "a" alone. The {"b":null} case is therefore refused by this
    // callback, which shows that its error comes back through DecodeOne.
    auto s = DecodeOne(req, c.limit, [&](const base::JsonValue& v) {
      return base::ReadJsonObject(v, {{"a", base::JsonInto(&a)}});
    });
    EXPECT_EQ(s.has_value(), c.ok) << c.body;
  }
}

TEST(ResponsesTest, ProblemAnswerKeepsOtherHeaders) {
  httpmsg::Response res;
  res.headers.Set("Retry-After", "1");
  res.headers.Set("Content-Type", "text/plain");
  WriteProblem(res, 503, "a <b> & c");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"title\":\"a \\u003cb\\u003e \\u0026 c\",\"status\":503}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(res.headers.Get("Retry-After"), "1");
  EXPECT_EQ(res.headers.Values("Content-Type").size(), 1u);
}

// The wrapped cases prove that causes are searched, since their outer text matches no known
// message. EACCES is not among the resource errnos and has to be recognized as a permission error.
// The last four are refusals of the input and must stay false, or senders would be told to retry
// them.
TEST(ResponsesTest, StoreFailuresAreToldFromRefusals) {
  struct Case {
    base::Error err;
    bool failure;
  } cases[] = {
      {base::Error::New("storage engine is closed"), true},
      {base::Wrap("authenticate source", base::Error::New("disk I/O error")), true},
      {base::Wrap("record segment", base::ErrSqliteBusy), true},
      {base::Wrap("commit segment", base::ErrnoError("write", "/data/raw/x", ENOSPC)), true},
      {base::ErrnoError("open", "/data/raw", EACCES), true},
      {base::Error::New("sequence gap"), false},
      {base::Error::New("batch source does not match credential"), false},
      {base::Error::New("organization storage quota exceeded"), false},
      {base::Error::New("invalid source credential"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStoreFailure(c.err), c.failure) << c.err.message();
}

}  // namespace
}  // namespace skelmir::httpserver
