/*
 * Checks page answers by calling RenderHTML directly on a hand-built request and response, with no
 * server running. Send prepares one exchange, and the tests compare GET with HEAD and then look at
 * what remains after a failed render.
 */
#include "httpserver/page.h"

#include <gtest/gtest.h>

namespace skelmir::httpserver {
namespace {

httpmsg::Response Send(const std::string& method, const tamsel::Component& page) {
  httpmsg::Request req;
  req.method = method;
  req.target = "/p/";
  httpmsg::Response res;
  // Set before rendering so the failure test can see that earlier headers survive the 500 answer.
  res.headers.Set("Cache-Control", "no-store");
  RenderHTML(req, res, 201, page);
  return res;
}

TEST(PageTest, GetAndHeadAgree) {
  tamsel::ComponentFunc page([](const base::Context& ctx, tamsel::Writer& w) {
    return tamsel::Markup(ctx, w).Raw("<p>").Text("a&b").Raw("</p>").Done();
  });
  auto get = Send("GET", page);
  auto head = Send("HEAD", page);
  EXPECT_EQ(get.status, 201);
  EXPECT_EQ(get.body, "<p>a&amp;b</p>");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Counts the escaped text: 3 for the opening tag, 1 + 5 + 1 for "a&amp;b" and 4 for the closing
  // tag.
  EXPECT_EQ(get.headers.Get("Content-Length"), "14");
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Type"), get.headers.Get("Content-Type"));
  EXPECT_EQ(head.headers.Get("Content-Length"), "14");
}

TEST(PageTest, FailedRenderSendsOnlyTheProblem) {
  tamsel::ComponentFunc half([](const base::Context& ctx, tamsel::Writer& w) {
    // The refused javascript: URL fails the render after "<p>half" has been written, so a leak of
    // partial output would show in the body.
    return tamsel::Markup(ctx, w).Raw("<p>half").URL("javascript:x").Raw("</p>").Done();
  });
  for (const char* method : {"GET", "HEAD"}) {
    auto res = Send(method, half);
    EXPECT_EQ(res.status, 500) << method;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/problem+json") << method;
    EXPECT_EQ(res.body, "{\"title\":\"interface render unavailable\",\"status\":500}\n") << method;
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store") << method;
  }
  // A component holding no function must also end as a 500.
  auto empty = Send("GET", tamsel::ComponentFunc());
  EXPECT_EQ(empty.status, 500);
}

}  // namespace
}  // namespace skelmir::httpserver
