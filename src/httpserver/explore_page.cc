// Explore: one bounded ad-hoc query, its result table and its cost.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/url_query.h"
#include "httpcore/router.h"
#include "httpserver/explore.h"
#include "httpserver/form.h"
#include "httpserver/page.h"
#include "httpserver/page_head.h"
#include "httpserver/responses.h"
#include "httpserver/result_table.h"
#include "httpserver/server.h"
#include "httpserver/token_bound_form.h"
#include "query/errors.h"
#include "query/parse.h"
#include "site/explore_view.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

// These sentences are matched word for word by the page tests, so a new wording has to be changed
// there too.
constexpr char kExpiredForm[] =
    "This query form expired or could not be verified. Please try again.";
constexpr char kUnparsedQuery[] =
    "The query could not be parsed. Check its stages, values, window, and limit.";
constexpr char kAuthorizationUnavailable[] = "Authorization is temporarily unavailable.";
constexpr char kSensitiveFields[] = "This query requires permission to read sensitive fields.";
constexpr char kBudgetExceeded[] =
    "This query exceeded its execution budget. Narrow the time window, fields, or result limit.";
constexpr char kValueType[] = "A query value did not match the selected field type.";
constexpr char kQueryUnavailable[] =
    "The bounded query is temporarily unavailable. Your query text remains here to retry.";

// What every Explore request has once it passed the checks.
struct ExploreRequest {
  // Kept so that ExploreForm can check the posted token against the same session.
  std::string session_token;
  std::string user_id;
  site::ExploreView view;
};

// The one non-empty `organization` value when it is the query's only key.
std::optional<std::string> OrganizationFromQuery(std::string_view raw_query) {
  auto values = base::ParseUrlQuery(raw_query);
  // size() counts distinct keys, so "organization=a&organization=b" passes here with one key and
  // is stopped below by its two values. An extra key such as "window=1h" is refused here.
  if (!values || values->size() != 1) return std::nullopt;
  auto it = values->find("organization");
  if (it == values->end() || it->second.size() != 1 || it->second.front().empty()) {
    return std::nullopt;
  }
  return it->second.front();
}

// The signal the live-update stream listens to: the query's own, or logs
// when the text does not parse.
std::string QuerySignal(std::string_view text, int64_t max_rows) {
  // Takes the same row limit as the parse in ExploreForm, so a text refused there also falls back
  // to logs here.
  auto ast = query::Parse(text, max_rows);
  return ast ? ast->signal : std::string(model::kSignalLogs);
}

// The checks every Explore request passes and its view without results.
// Answers the request itself and returns nothing when a check refuses.
std::optional<ExploreRequest> ExploreView(const Server& server, const httpmsg::Request& req,
                                          httpmsg::Response& res, std::string query_text) {
  // Comes before the look at the query string, so a signed-out visitor is sent to the login page
  // whatever the URL holds.
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) {
    res.status = 303;
    res.headers.Set("Location", "/login/");
    return std::nullopt;
  }
  auto organization_id = OrganizationFromQuery(httpcore::RawQuery(req.target));
  if (!organization_id) {
    WriteProblem(res, 400, "organization is required");
    return std::nullopt;
  }
  identity::Services& identity = server.identity();
  const std::string& user_id = principal->user.id;
  auto organizations = identity.OrganizationsForUser(req.context, user_id);
  if (!organizations) {
    WriteProblem(res, 503, "organization list unavailable");
    return std::nullopt;
  }
  // Points into `organizations`, which has to outlive its use for the view below. An unknown ID
  // and an organization the user does not belong to both leave it null and get the same 403, so
  // the answer does not tell whether the ID exists.
  const organizations::Organization* organization = nullptr;
  for (const organizations::Organization& candidate : *organizations) {
    if (candidate.id == *organization_id) organization = &candidate;
  }
  if (organization == nullptr) {
    WriteProblem(res, 403, "organization access denied");
    return std::nullopt;
  }
  access::Scope scope{*organization_id, "", "", ""};
  auto decision = identity.access().Authorize(req.context, user_id, scope, "telemetry.query");
  // A check that could not be made is a 503; a decision that says no is a 403.
  if (!decision) {
    WriteProblem(res, 503, "authorization unavailable");
    return std::nullopt;
  }
  if (!decision->allowed) {
    WriteProblem(res, 403, "telemetry query access denied");
    return std::nullopt;
  }
  if (!identity.ValidateResourceScope(req.context, scope)) {
    WriteProblem(res, 400, "invalid organization");
    return std::nullopt;
  }
  auto session_token = authhttp::SessionToken(req, server.cookie());
  if (!session_token) {
    WriteProblem(res, 401, "authentication required");
    return std::nullopt;
  }
  // Derived from the session token and the purpose, so a token made for another form of the same
  // session does not pass here.
  auto csrf_token = websec::CSRFToken(*session_token, websec::kPurposeQueryExecute);
  if (!csrf_token) {
    WriteProblem(res, 503, "session unavailable");
    return std::nullopt;
  }

  const Options& options = server.options();
  ExploreRequest out;
  out.session_token = std::move(*session_token);
  out.user_id = user_id;
  site::ExploreView& view = out.view;
  view.Head = PageHead(options.public_origin, "Explore — Dovrane Skelmir",
                       "Run an authorized, bounded query against organization evidence.",
                       "/app/explore/");
  view.DisplayName = principal->user.display_name;
  view.Organization = site::OrganizationOption{organization->id, organization->name, false};
  // Has to be built before query_text is moved into the view below. A metrics query gives
  // "&view=explore.metrics".
  view.EventsURL = "/app/events?organization=" + base::QueryEscape(*organization_id) +
                   "&view=explore." +
                   base::QueryEscape(QuerySignal(query_text, options.max_query_rows));
  view.Query = std::move(query_text);
  view.CSRFToken = std::move(*csrf_token);
  return out;
}

// Rounds to a multiple of `unit`, halves away from zero, saturating at the
// ends of the range.
base::Duration RoundDuration(base::Duration d, base::Duration unit) {
  // The remainder takes the sign of `d`; from here on `r` is the distance to the next multiple
  // towards zero.
  base::Duration r = d % unit;
  if (r < 0) r = -r;
  // Doubling as unsigned cannot overflow, since r is below unit. For 2,500,000 and a unit of
  // 1,000,000, r is 500,000 and twice that is not below the unit, so the value goes up to
  // 3,000,000. For -1,200,000, r is 200,000 and the value becomes -1,000,000.
  if (static_cast<uint64_t>(r) * 2 < static_cast<uint64_t>(unit)) return d < 0 ? d + r : d - r;
  base::Duration rounded;
  // Only a step away from zero can leave the range, so only these two branches need the overflow
  // check.
  if (d < 0) {
    if (__builtin_sub_overflow(d, unit - r, &rounded)) return base::kMinDuration;
  } else if (__builtin_add_overflow(d, unit - r, &rounded)) {
    return base::kMaxDuration;
  }
  return rounded;
}

}  // namespace

std::string FormatQueryBytes(int64_t bytes) {
  // Negative counts also end here and are printed as plain bytes.
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  const char* unit = kUnits[0];
  // Divides before it tests, so `unit` matches `value` whenever the loop ends. After TiB there is
  // no larger unit and the number just grows: 2^52 bytes give "4096.0 TiB". The unit is settled
  // before snprintf rounds, which is why 1,048,575 stays in KiB.
  for (const char* candidate : kUnits) {
    value /= 1024;
    unit = candidate;
    if (value < 1024) break;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return text;
}

std::string FormatQueryDuration(base::Duration nanoseconds) {
  base::Duration shown = nanoseconds;
  // The step is chosen from the unrounded value: 999,500 counts as microseconds, rounds to
  // 1,000,000 and prints as "1ms". Comparing with the negated limits avoids negating the value
  // itself, which would overflow for the smallest duration.
  if (nanoseconds >= base::kMillisecond || nanoseconds <= -base::kMillisecond) {
    shown = RoundDuration(nanoseconds, base::kMillisecond);
  } else if (nanoseconds >= base::kMicrosecond || nanoseconds <= -base::kMicrosecond) {
    shown = RoundDuration(nanoseconds, base::kMicrosecond);
  }
  return base::FormatDuration(shown);
}

void Server::ExplorePage(const httpmsg::Request& req, httpmsg::Response& res) {
  // Opening the page runs no query; it only fills the editor with the default text.
  auto explore = ExploreView(*this, req, res, site::kDefaultExploreQuery);
  if (!explore) return;
  RenderHTML(req, res, 200, site::Explore(explore->view));
}

void Server::ExploreForm(const httpmsg::Request& req, httpmsg::Response& res) {
  auto form = ReadFormFields(req, res, kExploreFormLimit, {"csrf_token", "query"}, {});
  // A form that could not be read is not refused yet. The default query stands in for its text, so
  // the checks in ExploreView still answer first and a signed-out visitor gets the redirect.
  std::string query_text = form ? form->at("query").front() : site::kDefaultExploreQuery;
  auto explore = ExploreView(*this, req, res, query_text);
  if (!explore) return;
  site::ExploreView& view = explore->view;
  // Renders the same view again with the sentence added, so the typed query stays in the editor.
  // Executed is not set on this path.
  auto fail = [&](int status, const char* sentence) {
    view.ErrorMessage = sentence;
    RenderHTML(req, res, status, site::Explore(view));
  };

  // An unreadable form counts as an invalid token; testing `form` first also keeps at() from being
  // called on it.
  bool token_valid = form && websec::VerifyCSRF(explore->session_token, websec::kPurposeQueryExecute,
                                                form->at("csrf_token").front());
  // A valid token is not enough: a cross-site request that carries one is refused too.
  if (!TokenBoundFormRequest(req, options_.public_origin, token_valid)) {
    return fail(403, kExpiredForm);
  }
  auto ast = query::Parse(query_text, options_.max_query_rows);
  if (!ast) return fail(422, kUnparsedQuery);

  const std::string& organization_id = view.Organization.ID;
  access::Scope access_scope{organization_id, "", "", ""};
  auto sensitive = identity_->access().Authorize(req.context, explore->user_id, access_scope,
                                                 "telemetry.sensitive");
  // Only a missing decision stops the request. A plain no is passed on in the scope, and the query
  // still runs with sensitive fields closed.
  if (!sensitive) return fail(503, kAuthorizationUnavailable);

  query::Scope scope;
  scope.organization_id = organization_id;
  scope.sensitive = sensitive->allowed;
  // A configured run_query replaces the store and gets the same arguments, so both run under the
  // same scope and budget.
  auto result = options_.run_query
                    ? options_.run_query(req.context, *ast, scope, options_.query_budget, Now())
                    : store_->Query(req.context, *ast, scope, options_.query_budget, Now());
  if (!result) {
    const base::Error& err = result.error();
    // base::Is also matches an error wrapped with more context. Whatever matches none of the three
    // becomes a general 503, and the error's own text is not put on the page.
    if (base::Is(err, query::ErrSensitivePermission)) return fail(403, kSensitiveFields);
    if (base::Is(err, query::ErrBudgetExceeded)) return fail(422, kBudgetExceeded);
    if (base::Is(err, query::ErrValueType)) return fail(422, kValueType);
    return fail(503, kQueryUnavailable);
  }

  // Set after the last failure return, so an error page shows no result section.
  view.Executed = true;
  view.Table = ResultTable("Authorized query results", *result);
  view.Table.Empty = "No observations matched this query.";
  const query::Statistics& stats = result->stats;
  // Filled by position, so the order here has to follow the order of fields in QueryStatsView.
  view.Stats = site::QueryStatsView{stats.scanned_rows,
                                    stats.matched_rows,
                                    FormatQueryBytes(stats.scanned_bytes),
                                    FormatQueryDuration(stats.duration_ns),
                                    stats.truncated,
                                    stats.approximate};
  RenderHTML(req, res, 200, site::Explore(view));
}

}  // namespace skelmir::httpserver
