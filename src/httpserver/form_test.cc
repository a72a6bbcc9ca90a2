/*
 * Drives ReadFormFields through ReadForm, which builds a POST request around a given content type
 * and body and hands back both the result and the response. The three tests follow the reader's
 * own order: content type, body size, then field rules. Each table keeps the other inputs valid,
 * so a refusal can come only from the rule under test, and errors are compared by identity and not
 * just as failures.
 */
#include "httpserver/form.h"

#include <gtest/gtest.h>

#include "httpcore/body.h"

namespace skelmir::httpserver {
namespace {

// Keeps the response next to the result because the reader reports an oversized body in both: an
// error and a Connection header.
struct Read {
  base::Result<FormValues> form;
  httpmsg::Response res;
};

Read ReadForm(std::string content_type, std::string body, int64_t limit,
              std::initializer_list<std::string_view> required,
              std::initializer_list<std::string_view> present) {
  httpmsg::Request req;
  req.method = "POST";
  req.target = "/";
  // An empty type leaves the header out altogether, so the "" case tests a missing Content-Type
  // and not a blank one.
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  httpcore::AttachBody(req, httpcore::StringBody(std::move(body)));
  httpmsg::Response res;
  auto form = ReadFormFields(req, res, limit, required, present);
  return {std::move(form), std::move(res)};
}

constexpr char kForm[] = "application/x-www-form-urlencoded";

TEST(FormTest, ContentType) {
  struct Case {
    const char* type;
    bool ok;
  } cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"Application/X-WWW-Form-URLEncoded; Charset=UTF-8", true},
      {"application/x-www-form-urlencoded; charset=\"utf-8\"", true},
      {"application/x-www-form-urlencoded; charset=ISO-8859-1", false},
      {"application/x-www-form-urlencoded; charset=utf-8; x=1", false},
      {"application/x-www-form-urlencoded; boundary=x", false},
      {"multipart/form-data; boundary=x", false},
      {"application/x-www-form-urlencoded;;", true},
      {"text/plain", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The body satisfies the field rule in each case, which leaves the header as the only possible
    // cause of a refusal.
    auto r = ReadForm(c.type, "a=1", 100, {"a"}, {});
    EXPECT_EQ(r.form.has_value(), c.ok) << c.type;
    if (!c.ok) {
      EXPECT_TRUE(r.form.error().SameAs(ErrFormType)) << c.type;
    }
  }
}

TEST(FormTest, BodyLimit) {
  // "a=" and 98 letters make exactly 100 bytes, the limit itself; one more byte below must tip it
  // over.
  std::string exact = "a=" + std::string(98, 'x');
  auto at_limit = ReadForm(kForm, exact, 100, {"a"}, {});
  ASSERT_TRUE(at_limit.form);
  EXPECT_EQ(at_limit.form->at("a").front().size(), 98u);
  EXPECT_FALSE(at_limit.res.headers.Has("Connection"));

  auto over = ReadForm(kForm, exact + "x", 100, {"a"}, {});
  ASSERT_FALSE(over.form);
  EXPECT_TRUE(over.form.error().SameAs(ErrFormBody));
  EXPECT_EQ(over.res.headers.Get("Connection"), "close");

  // The limit of -5 is raised to 0, so even this 3-byte body is too long.
  auto negative = ReadForm(kForm, "a=1", -5, {"a"}, {});
  EXPECT_TRUE(negative.form.error().SameAs(ErrFormBody));
}

TEST(FormTest, FieldRules) {
  struct Case {
    const char* body;
    const base::Error* want;  // null: accepted
  } cases[] = {
      {"token=t&q=a+b%21&note=", nullptr},
      {"note=&q=x&&token=t&", nullptr},
      {"token=t&q=%FF&note=", nullptr},  // decoded bytes are not checked here
      {"token=t&q=\xFF&note=", &ErrFormBody},
      {"token=t;q=x&note=", &ErrFormFields},
      {"token=t&q=a;b&note=", &ErrFormFields},
      {"token=t&q=%G1&note=", &ErrFormFields},
      {"token=t&q=%4&note=", &ErrFormFields},
      {"token=t&q=x&note=&extra=1", &ErrFormFields},
      {"token=t&q=x", &ErrFormFields},
      {"token=t&q=x&note=&q=y", &ErrFormField},
      {"token=t&q=&note=", &ErrFormField},
      {"token=t&q=x&other=", &ErrFormField},
      {"token=t&q=x&note", nullptr},
  };
  for (const Case& c : cases) {
    // Three names are expected in each case. A body with "extra" has four and one without "note"
    // has two, so both fail the count; "other" in place of "note" keeps it at three and fails the
    // lookup instead.
    auto r = ReadForm(kForm, c.body, 1000, {"token", "q"}, {"note"});
    if (c.want == nullptr) {
      ASSERT_TRUE(r.form) << c.body << ": " << r.form.error().message();
      EXPECT_EQ(r.form->size(), 3u) << c.body;
      continue;
    }
    ASSERT_FALSE(r.form) << c.body;
    EXPECT_TRUE(r.form.error().SameAs(*c.want)) << c.body << ": " << r.form.error().message();
  }
  // A literal '+' becomes a space but "%2B" stays a plus, so an escaped plus must not go through
  // the space rule after decoding.
  auto decoded = ReadForm(kForm, "q=a+b%21%2B", 100, {"q"}, {});
  ASSERT_TRUE(decoded.form);
  EXPECT_EQ(decoded.form->at("q").front(), "a b!+");
}

}  // namespace
}  // namespace skelmir::httpserver
