/*
 * Exercises the resolver first directly and then through its middleware, using requests that carry
 * just a method, a peer address and a host. The direct tests cover the limits of New, a peer that
 * is not trusted, and a table of forwarding headers arriving from a trusted one. The last test
 * checks the responses a client would see and counts how often the wrapped handler runs.
 */
#include "web/requestmeta/resolver.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace skelmir::requestmeta {
namespace {

httpmsg::Request Req(const std::string& peer, const std::string& host = "observe.example.com") {
  httpmsg::Request req;
  req.method = "GET";
  req.remote_addr = peer;
  req.host = host;
  return req;
}

TEST(ResolverTest, NewChecksEntropyAndPrefixes) {
  // One below the minimum, one above the maximum, and a negative; zero is left out because it
  // selects the default.
  for (int bytes : {11, 33, -1}) EXPECT_FALSE(Resolver::New({}, nullptr, bytes).has_value());
  auto bad = Resolver::New({"10.0.0.0/8", "nope"}, nullptr, 0);
  ASSERT_FALSE(bad.has_value());
  // The index counts from zero, so the second prefix is reported as 1.
  EXPECT_EQ(bad.error().message(), "requestmeta: trusted proxy 1 is invalid");
  auto r = Resolver::New({}, nullptr, 0);
  ASSERT_TRUE(r.has_value());
  auto md = r->Resolve(Req("192.0.2.1:5000"));
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->request_id.size(), 32u);  // the default 16 bytes
  EXPECT_TRUE(base::IsLowerHex(md->request_id));
}

TEST(ResolverTest, UntrustedPeerIgnoresForwarding) {
  auto r = *Resolver::New({}, nullptr, 0);
  // An IPv4-mapped peer, expected back below in plain IPv4 form.
  auto req = Req("[::ffff:192.0.2.7]:443");
  req.tls = true;
  req.headers.Add("X-Forwarded-For", "203.0.113.9");
  req.headers.Add("X-Forwarded-Host", "evil.example.com");
  req.headers.Add("X-Forwarded-Proto", "http, https");  // malformed, but never read
  auto md = r.Resolve(req);
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->client_ip.String(), "192.0.2.7");
  EXPECT_EQ(md->client_ip_source, "peer");
  EXPECT_EQ(md->proxy_peer_ip.String(), "192.0.2.7");
  EXPECT_EQ(md->host, "observe.example.com");
  EXPECT_EQ(md->scheme, "https");
  EXPECT_EQ(md->forwarded_for, "");
}

TEST(ResolverTest, TrustedForwardingTable) {
  auto r = *Resolver::New({"10.9.9.9/8"}, nullptr, 0);
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
    std::string client, source, scheme, host;
  } cases[] = {
      {"10.0.0.1:1",
       {{"X-Forwarded-For", "203.0.113.9, 10.0.0.2"}},
       true,
       "203.0.113.9",
       "forwarded",
       "http",
       "observe.example.com"},
      {"10.0.0.1:1",
       {{"X-Forwarded-For", "10.1.1.1"}, {"X-Forwarded-For", "10.0.0.2"}},
       true,
       "10.1.1.1",
       "forwarded",
       "http",
       "observe.example.com"},
      {"[::ffff:10.0.0.1]:1",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}},
       true,
       "203.0.113.9",
       "forwarded",
       "http",
       "observe.example.com"},
      {"10.0.0.1:1",
       {{"X-Forwarded-For", "::ffff:203.0.113.9"}},
       true,
       "203.0.113.9",
       "forwarded",
       "http",
       "observe.example.com"},
      {"10.0.0.1:1",
       {{"X-Forwarded-Proto", " HTTPS "}, {"X-Forwarded-Host", "Obs.Example.COM"}},
       true,
       "10.0.0.1",
       "peer",
       "https",
       "obs.example.com"},
      {"10.0.0.1:1", {{"X-Forwarded-For", "203.0.113.9,"}}, false},
      {"10.0.0.1:1", {{"X-Forwarded-For", "fe80::1%eth0"}}, false},
      {"10.0.0.1:1", {{"X-Forwarded-For", "example.com"}}, false},
      {"10.0.0.1:1", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "https"}}, false},
      {"10.0.0.1:1", {{"X-Forwarded-Proto", "http,https"}}, false},
      {"10.0.0.1:1", {{"X-Forwarded-Proto", "ftp"}}, false},
      {"10.0.0.1:1", {{"X-Forwarded-Host", "a.example.com, b.example.com"}}, false},
      {"10.0.0.1:1", {{"X-Forwarded-Host", "a/b"}}, false},
      {"10.0.0.1:1", {{"X-Forwarded-Host", "  "}}, false},
      {"10.0.0.1:1", {{"X-Forwarded-Host", "a"}, {"X-Forwarded-Host", "a"}}, false},
  };
  for (const auto& c : cases) {
    auto req = Req(c.peer);
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    auto md = r.Resolve(req);
    if (!c.ok) {
      ASSERT_FALSE(md.has_value()) << c.peer;
      // The exact error matters: the middleware answers 400 for this one and 503 for others.
      EXPECT_TRUE(md.error().Is(ErrInvalidForwarding));
      continue;
    }
    ASSERT_TRUE(md.has_value()) << md.error().message();
    EXPECT_EQ(md->client_ip.String(), c.client);
    EXPECT_EQ(md->client_ip_source, c.source);
    // The peer stays the same whatever the headers claim, and the row with a mapped peer must
    // unmap to it as well.
    EXPECT_EQ(md->proxy_peer_ip.String(), "10.0.0.1");
    EXPECT_EQ(md->scheme, c.scheme);
    EXPECT_EQ(md->host, c.host);
  }

  std::string many;
  // 33 entries, one over the limit, yet far below the byte limit on the joined text, so the entry
  // count is what fails.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("203.0.113.1");
  auto req = Req("10.0.0.1:1");
  req.headers.Add("X-Forwarded-For", many);
  EXPECT_FALSE(r.Resolve(req).has_value());
  req = Req("10.0.0.1:1");
  // Each address is 11 characters plus a comma, so dropping 12 removes exactly the first entry.
  req.headers.Add("X-Forwarded-For", many.substr(12));  // 32 entries
  EXPECT_TRUE(r.Resolve(req).has_value());
}

TEST(ResolverTest, MiddlewareAnswers) {
  auto r = *Resolver::New({}, nullptr, 0);
  int calls = 0;
  std::string seen_id;
  httpmsg::Handler h = r.Middleware([&](const httpmsg::Request& req, httpmsg::Response&) {
    ++calls;
    // If no metadata were attached, seen_id would stay unchanged and the header comparisons below
    // would fail.
    if (const Metadata* md = MetadataFromRequest(req)) seen_id = md->request_id;
  });

  httpmsg::Response a, b;
  h(Req("192.0.2.1:1"), a);
  std::string first = seen_id;
  h(Req("192.0.2.1:1"), b);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(a.headers.Get("X-Request-ID"), first);
  EXPECT_EQ(b.headers.Get("X-Request-ID"), seen_id);
  // Two identical requests still get different IDs.
  EXPECT_NE(first, seen_id);

  // No proxy is trusted here, so these rows show that the Host check applies to every peer. The
  // last host is one byte over the 1024 limit.
  for (const std::string& host :
       std::vector<std::string>{"a b", "a/b", "a,b", "", "a\\b", std::string(1025, 'a')}) {
    httpmsg::Response res;
    h(Req("192.0.2.1:1", host), res);
    EXPECT_EQ(res.status, 400) << host;
    EXPECT_EQ(res.body, "invalid forwarding metadata\n");
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    EXPECT_FALSE(res.headers.Has("X-Request-ID"));
  }
  // The first peer has no port and the second is a name instead of an address. Both are failures
  // of the connection's address, hence 503.
  for (const char* peer : {"192.0.2.1", "host.example:80"}) {
    httpmsg::Response res;
    h(Req(peer), res);
    EXPECT_EQ(res.status, 503) << peer;
    EXPECT_EQ(res.body, "request metadata unavailable\n");
  }
  base::FailingRandom failing;
  auto broken = *Resolver::New({}, &failing, 0);
  httpmsg::Response res;
  // h is already wrapped, but the outer middleware fails first and never reaches it.
  broken.Middleware(h)(Req("192.0.2.1:1"), res);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  // Still the two calls from the start: none of the refused requests reached the handler.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace skelmir::requestmeta
