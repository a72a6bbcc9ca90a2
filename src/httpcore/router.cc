/*
 * Parses "METHOD /path" patterns into a table of segment lists and picks the handler for each
 * request. Handle compares a new pattern with the stored routes of the same method, so two routes
 * that match one path are already ranked when a request arrives. Resolve makes the decision that
 * Serve and RouteOf share: it cleans the still-escaped path, splits and decodes it, looks for a
 * route, and settles on a redirect, a match or neither. Wildcard values reach the handler attached
 * to the request, where PathValue reads them.
 */
#include "httpcore/router.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace skelmir::httpcore {
namespace {

// Attached to a routed request: the wildcard values.
const char kPathValuesKey = 0;

using PathValues = std::vector<std::pair<std::string, std::string>>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts letters, digits and underscores, with no digit first. "$" fails, so "{$}" is refused
// anywhere but at the end of a pattern, where Handle takes it off before this check.
bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> PathSegments(std::string_view escaped, bool* trailing_slash) {
  std::vector<std::string> out;
  *trailing_slash = !escaped.empty() && escaped.back() == '/';
  // Both "" and "/" give no segments; the trailing_slash flag tells them apart.
  if (escaped.empty() || escaped == "/") return out;
  std::string_view rest = escaped.substr(1);
  // Without this, the final slash would leave an empty last piece after the split.
  if (*trailing_slash) rest.remove_suffix(1);
  for (std::string_view part : base::Split(rest, "/")) out.push_back(DecodePath(part));
  return out;
}

std::string_view EscapedPath(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string_view RawQuery(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string DecodePath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Two more characters must follow the "%": "%4" at the end of the input is copied through
    // unchanged.
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      int hi = HexValue(escaped[i + 1]);
      int lo = HexValue(escaped[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits, so output is not decoded again: "%256C" becomes "%6C", not "l".
        i += 2;
        continue;
      }
    }
    out.push_back(escaped[i]);
  }
  return out;
}

// Works on the escaped text, so "%2e%2e" is an ordinary segment here and stays in place. The
// result begins with "/", even for input that does not.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  // These views point into p, which must stay alive and unmodified until clean is built.
  std::vector<std::string_view> parts;
  std::string_view rest(p);
  size_t start = 1;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/a/../../b/" gives "/b/".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string clean;
  for (std::string_view part : parts) {
    clean += "/";
    clean += part;
  }
  if (clean.empty()) clean = "/";
  // The test for "/" keeps "//" from coming back as "//". Since p is what is tested, "/a/b/.."
  // gives "/a" without a slash.
  if (p.back() == '/' && clean != "/") clean += "/";
  return clean;
}

// Each failure returns before the push_back at the end, so a refused pattern leaves the table as
// it was.
base::Status Router::Handle(std::string_view pattern, httpmsg::Handler handler) {
  Route route;
  route.text = std::string(pattern);
  size_t space = pattern.find(' ');
  if (space == std::string_view::npos || space == 0) {
    return base::Fail(base::Sprintf("invalid pattern %s: a method is required",
                                    base::Quote(pattern).c_str()));
  }
  route.method = std::string(pattern.substr(0, space));
  std::string_view path = pattern.substr(space + 1);
  if (path.empty() || path[0] != '/') {
    return base::Fail(base::Sprintf("invalid pattern %s: the path must begin with /",
                                    base::Quote(pattern).c_str()));
  }
  std::vector<std::string_view> parts = base::Split(path.substr(1), "/");
  // The last piece decides the ending and is removed, so segments holds real path parts:
  // "/login/{$}" is one segment with kSlash, "/assets/" one segment with kSubtree.
  if (!parts.empty() && parts.back() == "{$}") {
    route.end = End::kSlash;
    parts.pop_back();
  } else if (!parts.empty() && parts.back().empty()) {
    route.end = End::kSubtree;
    parts.pop_back();
  }
  for (std::string_view part : parts) {
    Segment segment;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      segment.wildcard = true;
      segment.text = std::string(part.substr(1, part.size() - 2));
      if (!ValidWildcardName(segment.text)) {
        return base::Fail(base::Sprintf("invalid pattern %s: bad wildcard",
                                        base::Quote(pattern).c_str()));
      }
    } else if (part.empty() || part.find_first_of("{}") != std::string_view::npos) {
      return base::Fail(base::Sprintf("invalid pattern %s: bad segment",
                                      base::Quote(pattern).c_str()));
    } else {
      // Literals are decoded like request segments, so the two compare equal however either side
      // was escaped.
      segment.text = DecodePath(part);
    }
    route.segments.push_back(std::move(segment));
  }
  for (const Route& other : routes_) {
    // Routes of different methods cannot conflict, since FindMethod looks at one method at a time.
    if (other.method != route.method) continue;
    Relation rel = Compare(route, other);
    if (rel == Relation::kEqual || rel == Relation::kOverlap) {
      return base::Fail(base::Sprintf("pattern %s conflicts with %s",
                                      base::Quote(route.text).c_str(),
                                      base::Quote(other.text).c_str()));
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return base::Ok();
}

// Ranks a against b by the paths they match. Each place where one side is narrower sets its flag;
// both flags set means that neither contains the other. "/b/{y}/{$}" against "/{x}/c/{$}" sets
// a_more at the first segment and b_more at the second, giving kOverlap. Wildcard names play no
// part.
Router::Relation Router::Compare(const Route& a, const Route& b) {
  bool a_more = false, b_more = false;
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    const Segment& sa = a.segments[i];
    const Segment& sb = b.segments[i];
    if (!sa.wildcard && !sb.wildcard) {
      if (sa.text != sb.text) return Relation::kDisjoint;
    } else if (!sa.wildcard) {
      a_more = true;
    } else if (!sb.wildcard) {
      b_more = true;
    }
  }
  if (a.segments.size() == b.segments.size()) {
    if (a.end != b.end) {
      // With equal segment counts, kExact needs a path without a trailing slash, while the other
      // two endings need one at that length.
      if (a.end == End::kExact || b.end == End::kExact) return Relation::kDisjoint;
      if (a.end == End::kSlash) a_more = true; else b_more = true;
    }
  } else if (a.segments.size() < b.segments.size()) {
    // The shorter route reaches longer paths only as a subtree, and the longer one is then the
    // narrower.
    if (a.end != End::kSubtree) return Relation::kDisjoint;
    b_more = true;
  } else {
    if (b.end != End::kSubtree) return Relation::kDisjoint;
    a_more = true;
  }
  if (a_more && b_more) return Relation::kOverlap;
  if (a_more) return Relation::kMoreSpecific;
  if (b_more) return Relation::kLessSpecific;
  return Relation::kEqual;
}

// Paths are compared in decoded form. With a null match the values are dropped, which suits the
// Allow scan in Serve.
bool Router::Matches(const Route& route, const std::vector<std::string>& segments,
                     bool trailing_slash, Match* match) {
  size_t n = route.segments.size();
  switch (route.end) {
    case End::kExact:
      if (segments.size() != n || trailing_slash || n == 0) return false;
      break;
    case End::kSlash:
      if (segments.size() != n || !trailing_slash) return false;
      break;
    case End::kSubtree:
      // For "/assets/", n is 1: "/assets" fails for lack of a slash, while "/assets/" and
      // "/assets/x" pass.
      if (segments.size() < n || (segments.size() == n && !trailing_slash)) return false;
      break;
  }
  PathValues values;
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = route.segments[i];
    if (s.wildcard) {
      if (segments[i].empty()) return false;
      values.emplace_back(s.text, segments[i]);
    } else if (s.text != segments[i]) {
      return false;
    }
  }
  if (match != nullptr) match->values = std::move(values);
  return true;
}

Router::Match Router::FindMethod(std::string_view method,
                                 const std::vector<std::string>& segments,
                                 bool trailing_slash) const {
  Match best;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    if (route.method != method) continue;
    Match m;
    if (!Matches(route, segments, trailing_slash, &m)) continue;
    // One pass is enough: Handle refused equal and overlapping routes, so two routes of one method
    // that match the same path rank as more or less specific, whatever their order in the table.
    if (best.route < 0 || Compare(route, routes_[best.route]) == Relation::kMoreSpecific) {
      best = std::move(m);
      best.route = static_cast<int>(i);
    }
  }
  return best;
}

Router::Match Router::Find(std::string_view method, std::string_view escaped_path) const {
  bool trailing = false;
  std::vector<std::string> segments = PathSegments(escaped_path, &trailing);
  Match m = FindMethod(method, segments, trailing);
  // GET is tried only when no HEAD route matches, so even a broad HEAD subtree wins over a
  // narrower GET pattern.
  if (m.route < 0 && method == "HEAD") m = FindMethod("GET", segments, trailing);
  return m;
}

// True when the route names this very path: a pattern that is not a subtree, or the root of a
// subtree rather than something below it.
bool Router::ExactMatch(const Match& m, size_t segment_count) const {
  if (m.route < 0) return false;
  const Route& route = routes_[m.route];
  return route.end != End::kSubtree || route.segments.size() == segment_count;
}

Router::Dispatch Router::Resolve(const httpmsg::Request& req) const {
  std::string_view raw_path = EscapedPath(req.target);
  Dispatch out;
  out.path = CleanPath(raw_path);
  bool trailing = false;
  std::vector<std::string> segments = PathSegments(out.path, &trailing);
  out.match = Find(req.method, out.path);
  // A broad subtree match does not settle the matter: with "GET /" and "GET /login/{$}"
  // registered, "/login" falls under the first but is still redirected to "/login/". Adding the
  // slash leaves the segment count unchanged, so the same count serves both checks.
  if (!ExactMatch(out.match, segments.size()) && !trailing) {
    Match slash = Find(req.method, out.path + "/");
    if (ExactMatch(slash, segments.size())) {
      out.path += "/";
      out.redirect = true;
      // match still holds the result for the path without the slash, so callers must test redirect
      // before using it.
      return out;
    }
  }
  // An unclean path is redirected even when no route matches its clean form.
  out.redirect = out.path != raw_path;
  return out;
}

int Router::RouteOf(const httpmsg::Request& req) const {
  Dispatch d = Resolve(req);
  return d.redirect ? -1 : d.match.route;
}

void Router::Serve(const httpmsg::Request& req, httpmsg::Response& res) const {
  Dispatch d = Resolve(req);
  if (d.redirect) {
    res.status = 301;
    // RawQuery gives "" both for a bare "?" and for no "?", so the target itself is searched;
    // "/login?" goes to "/login/?".
    const bool has_query = req.target.find('?') != std::string::npos;
    res.headers.Set("Location",
                    has_query ? d.path + "?" + std::string(RawQuery(req.target)) : d.path);
    res.body.clear();
    return;
  }
  const std::string& path = d.path;
  Match& m = d.match;
  if (m.route < 0) {
    // The set removes duplicates and sorts the methods for the Allow header.
    std::set<std::string> allowed;
    auto collect = [&](std::string_view p) {
      bool t = false;
      std::vector<std::string> segs = PathSegments(p, &t);
      for (const Route& route : routes_) {
        if (Matches(route, segs, t, nullptr)) {
          allowed.insert(route.method);
          if (route.method == "GET") allowed.insert("HEAD");
        }
      }
    };
    collect(path);
    // Also tries the slash form, so DELETE "/login" gets 405 rather than 404 when "/login/{$}"
    // exists for other methods.
    if (!path.ends_with('/')) collect(path + "/");
    if (!allowed.empty()) {
      std::string allow;
      for (const std::string& method : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += method;
      }
      res.headers.Set("Allow", allow);
      httpmsg::PlainError(res, 405, "Method Not Allowed");
      return;
    }
    httpmsg::PlainError(res, 404, "404 page not found");
    return;
  }
  const Route& route = routes_[m.route];
  if (m.values.empty()) {
    route.handler(req, res);
    return;
  }
  // The key is matched by address, so PathValue must pass the same kPathValuesKey.
  route.handler(req.With<PathValues>(&kPathValuesKey,
                                     std::make_shared<const PathValues>(std::move(m.values))),
                res);
}

// Matches refuses empty segments for wildcards, so "" means that the route has no wildcard of this
// name. Values may contain "/" or be "..", because decoding comes after splitting and cleaning.
std::string PathValue(const httpmsg::Request& req, std::string_view name) {
  const PathValues* values = req.Value<PathValues>(&kPathValuesKey);
  if (values == nullptr) return "";
  for (const auto& [n, v] : *values) {
    if (n == name) return v;
  }
  return "";
}

}  // namespace skelmir::httpcore
