// Router: dispatches requests by method and path pattern.
//
//   Router r;
//   r.Handle("GET /app/dashboards/{slug}/{$}", ShowDashboard);
//   r.Handle("POST /api/v1/session", Login);
//   r.Serve(req, res);
//
// Patterns are "METHOD /path". A path ending in "{$}" matches only itself,
// trailing slash included; a path ending in "/" otherwise matches itself and
// everything below it; any other path matches only itself. "{name}" matches
// one non-empty segment, read back decoded with PathValue. Among the
// patterns that match, the most specific wins (a literal beats a wildcard in
// the same place); two patterns that match the same requests without one
// being more specific are refused by Handle. A GET pattern also serves HEAD
// (the listener drops the body). Requests that match nothing are answered
// here: an unclean path, or one that only lacks its trailing slash, is
// redirected with 301 (query kept); a path that only other methods match
// gets 405 with a sorted Allow header; anything else 404 "404 page not
// found".
//
// Handle is not thread-safe; after the table is built, Serve may run on any
// number of threads at once.
#ifndef SKELMIR_HTTPCORE_ROUTER_H_
#define SKELMIR_HTTPCORE_ROUTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpcore {

class Router {
 public:
  // Fails for a malformed pattern or one that conflicts with a registered
  // pattern ("pattern %q conflicts with %q").
  base::Status Handle(std::string_view pattern, httpmsg::Handler handler);

  void Serve(const httpmsg::Request& req, httpmsg::Response& res) const;

  size_t size() const { return routes_.size(); }

  // The result of matching one path for one method, for callers that want
  // to know which pattern a request reaches without serving it.
  struct Match {
    int route = -1;  // index in registration order, -1 for none
    std::vector<std::pair<std::string, std::string>> values;
  };
  Match Find(std::string_view method, std::string_view escaped_path) const;

  // The pattern text of route `index`, as registered.
  const std::string& PatternText(int index) const { return routes_[index].text; }

  // The route whose handler Serve runs for `req` (its index in
  // registration order), read from the decoded path exactly as Serve reads
  // it; -1 when Serve answers the request itself (a redirect, 404 or 405).
  // For callers that place a request by its route before serving it.
  int RouteOf(const httpmsg::Request& req) const;

 private:
  enum class End { kExact, kSlash, kSubtree };
  struct Segment {
    std::string text;  // literal (decoded), or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string text;
    std::string method;
    std::vector<Segment> segments;
    End end = End::kExact;
    httpmsg::Handler handler;
  };
  enum class Relation { kEqual, kMoreSpecific, kLessSpecific, kDisjoint, kOverlap };

  static Relation Compare(const Route& a, const Route& b);
  static bool Matches(const Route& route, const std::vector<std::string>& segments,
                      bool trailing_slash, Match* match);
  Match FindMethod(std::string_view method, const std::vector<std::string>& segments,
                   bool trailing_slash) const;
  bool ExactMatch(const Match& m, size_t segment_count) const;
  // What Serve does with a request: redirect to `path` (query not
  // included), or run `match` (route -1: 404 or 405) for the clean `path`.
  struct Dispatch {
    std::string path;
    bool redirect = false;
    Match match;
  };
  Dispatch Resolve(const httpmsg::Request& req) const;

  std::vector<Route> routes_;
};

// The decoded value of wildcard `name` for the request, or "".
std::string PathValue(const httpmsg::Request& req, std::string_view name);

// The request target's path, as sent (escaped), without the query.
std::string_view EscapedPath(std::string_view target);
// The request target's query, without "?", or "".
std::string_view RawQuery(std::string_view target);
// Percent-decodes a path; invalid escapes are kept as they are.
std::string DecodePath(std::string_view escaped);
// The segments of an escaped path as the router matches them: split at
// each "/" as sent, then each segment percent-decoded, so an escaped "/"
// stays inside its segment ("/a%2Fb/c/" gives {"a/b", "c"}). Sets
// `trailing_slash` when the path ends in "/"; "/" gives {} with one.
std::vector<std::string> PathSegments(std::string_view escaped, bool* trailing_slash);
// The lexically clean form of a path ("." and ".." resolved, repeated
// slashes removed), keeping a trailing slash; "" becomes "/".
std::string CleanPath(std::string_view path);

}  // namespace skelmir::httpcore

#endif  // SKELMIR_HTTPCORE_ROUTER_H_
