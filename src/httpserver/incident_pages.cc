// The incident inbox, its offline snapshot and the two forms that change
// incidents and alert rules. Every refusal is a problem answer with a fixed
// title; the store's own error texts never reach the answer.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/numbers.h"
#include "base/url_query.h"
#include "httpcore/router.h"
#include "httpserver/form.h"
#include "httpserver/page.h"
#include "httpserver/page_head.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "httpserver/token_bound_form.h"
#include "site/incident_inbox.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

// Read access opens both pages. Manage access is needed for the two forms, and also decides
// whether the inbox gets a token for them.
constexpr char kPermissionRead[] = "incidents.read";
constexpr char kPermissionManage[] = "incidents.manage";
// Passed to the store by both pages, so the inbox's open count covers only the incidents fetched
// under it.
constexpr int64_t kInboxLimit = 100;
// 24 KiB of encoded body: a character sent as a percent escape uses three bytes of it.
constexpr int64_t kFormLimit = 24576;
// Shared by each 422 of rule creation, so the answer does not tell which field or store check
// failed.
constexpr char kRuleRejected[] = "alert rule rejected";
constexpr char kTransitionRejected[] = "incident transition rejected";

// One entry of a closed list: the exact form text and the duration it stands for.
struct DurationChoice {
  std::string_view value;
  base::Duration duration;
};

constexpr std::array<DurationChoice, 5> kEvaluationIntervals = {{
    {"15s", 15 * base::kSecond},
    {"30s", 30 * base::kSecond},
    {"1m", base::kMinute},
    {"5m", 5 * base::kMinute},
    {"15m", 15 * base::kMinute},
}};
constexpr std::array<DurationChoice, 5> kSilenceDurations = {{
    {"15m", 15 * base::kMinute},
    {"1h", base::kHour},
    {"6h", 6 * base::kHour},
    {"24h", 24 * base::kHour},
    {"168h", 168 * base::kHour},
}};

// Matches text and not length: "1m" is found among the evaluation intervals, but "60s" gives
// nullopt although it is equally long. No other duration can come from a form.
std::optional<base::Duration> Choose(std::span<const DurationChoice> choices,
                                     std::string_view value) {
  for (const DurationChoice& c : choices) {
    if (c.value == value) return c.duration;
  }
  return std::nullopt;
}

// Sets the organization alone, so both permission checks and scope validation work at organization
// level.
access::Scope OrganizationScope(std::string_view organization_id) {
  access::Scope scope;
  scope.organization_id = std::string(organization_id);
  return scope;
}

// The offline snapshot passes false, which leaves ID unset there. SilencedUntil likewise stays
// unset for an incident with no silence time.
site::IncidentSummary Summarize(const storage::Incident& incident, bool with_id) {
  site::IncidentSummary summary;
  if (with_id) summary.ID = incident.id;
  summary.Title = incident.title;
  summary.State = incident.state;
  summary.Severity = incident.severity;
  summary.StartedAt = incident.started_at.FormatPage();
  summary.UpdatedAt = incident.updated_at.FormatPage();
  if (incident.silenced_until) summary.SilencedUntil = incident.silenced_until->FormatPage();
  return summary;
}

std::string InboxLocation(std::string_view organization_id) {
  return "/app/incidents/?organization=" + base::QueryEscape(organization_id);
}

void RedirectToInbox(httpmsg::Response& res, std::string_view organization_id) {
  // 303 makes the browser fetch the inbox with GET after the POST, so reloading the page does not
  // send the form again.
  res.status = 303;
  res.headers.Set("Location", InboxLocation(organization_id));
}

}  // namespace

// Admits a reader to one organization or writes the full answer itself; on nullopt the caller must
// return without touching `res`. The order matters: the user is known before the query is read,
// and permission is settled before the organization is validated, so someone without access gets
// the same 403 whether or not it exists.
std::optional<Server::IncidentReader> Server::AuthorizeIncidentRead(const httpmsg::Request& req,
                                                                    httpmsg::Response& res) {
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) {
    res.status = 303;
    res.headers.Set("Location", "/login/");
    return std::nullopt;
  }
  auto query = base::ParseUrlQuery(httpcore::RawQuery(req.target));
  // The query must be this one name, once, with a value: "?organization=a&organization=b" and
  // "?organization=a&x=1" both give 400. The size test comes before front(), which needs an
  // element.
  if (!query || query->size() != 1 || !query->contains("organization") ||
      query->at("organization").size() != 1 || query->at("organization").front().empty()) {
    WriteProblem(res, 400, "incident organization is required");
    return std::nullopt;
  }
  IncidentReader reader{principal, query->at("organization").front(), ""};
  access::Scope scope = OrganizationScope(reader.organization_id);
  auto decision = identity_->access().Authorize(req.context, principal->user.id, scope, kPermissionRead);
  // A failed lookup counts as a denial, so an error in the access service never opens the page.
  if (!decision || !decision->allowed) {
    WriteProblem(res, 403, "incident access denied");
    return std::nullopt;
  }
  if (auto valid = identity_->ValidateResourceScope(req.context, scope); !valid) {
    WriteProblem(res, 400, "invalid organization");
    return std::nullopt;
  }
  // Supplies the display name and serves as a second gate: a user who holds the permission but
  // whose list lacks this organization gets the same 403 as above.
  auto organizations = identity_->OrganizationsForUser(req.context, principal->user.id);
  if (!organizations) {
    WriteProblem(res, 503, "organization unavailable");
    return std::nullopt;
  }
  for (const organizations::Organization& organization : *organizations) {
    if (organization.id == reader.organization_id) {
      reader.organization_name = organization.name;
      return reader;
    }
  }
  WriteProblem(res, 403, "incident access denied");
  return std::nullopt;
}

// The shared gate of both POST handlers, which checks the form and its token before the user's
// rights. `required` must list "csrf_token" and "organization_id", because both are read here by
// name. As in AuthorizeIncidentRead, nullopt means that the answer is already written.
std::optional<Server::IncidentForm> Server::AuthorizeIncidentForm(
    const httpmsg::Request& req, httpmsg::Response& res,
    std::initializer_list<std::string_view> required,
    std::initializer_list<std::string_view> present) {
  auto form = ReadFormFields(req, res, kFormLimit, required, present);
  auto session = authhttp::SessionToken(req, cookie_);
  // A bad form, a missing session and a wrong token all fold into one false value, so they share
  // one answer. The order of the operands matters: form->at may run only once the form is known to
  // exist.
  bool token_valid = form.has_value() && session.has_value() &&
                     websec::VerifyCSRF(*session, websec::kPurposeIncidentsManage,
                                        form->at("csrf_token").front());
  // The dereference of `form` further down depends on this call refusing whenever token_valid is
  // false.
  if (!TokenBoundFormRequest(req, options_.public_origin, token_valid)) {
    WriteProblem(res, 403, "valid incident form required");
    return std::nullopt;
  }
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) {
    WriteProblem(res, 401, "authentication required");
    return std::nullopt;
  }
  IncidentForm granted{*std::move(form), principal};
  // The organization comes from the form body, so the permission is checked for the very
  // organization that the handlers later pass to the store.
  access::Scope scope = OrganizationScope(granted.Value("organization_id"));
  auto decision = identity_->access().Authorize(req.context, principal->user.id, scope, kPermissionManage);
  if (!decision || !decision->allowed) {
    WriteProblem(res, 403, "incident management denied");
    return std::nullopt;
  }
  if (auto valid = identity_->ValidateResourceScope(req.context, scope); !valid) {
    WriteProblem(res, 400, "invalid organization");
    return std::nullopt;
  }
  return granted;
}

// Loads everything before rendering, so a failure at any step gives a problem answer and never a
// half-filled page. Read access is enough for the page; push and manage tokens are added only
// where they apply.
void Server::IncidentInbox(const httpmsg::Request& req, httpmsg::Response& res) {
  auto reader = AuthorizeIncidentRead(req, res);
  if (!reader) return;
  const std::string& org = reader->organization_id;
  // Resolved incidents are listed too, which is why the open ones are counted separately below.
  auto incidents = store_->Incidents(req.context, org, /*include_resolved=*/true, kInboxLimit);
  if (!incidents) return WriteProblem(res, 503, "incidents unavailable");
  auto rules = store_->AlertRules(req.context, org);
  if (!rules) return WriteProblem(res, 503, "alert rules unavailable");
  auto queries = store_->SavedQueries(req.context, org);
  if (!queries) return WriteProblem(res, 503, "saved queries unavailable");

  site::IncidentInboxView view;
  view.Head = PageHead(options_.public_origin, "Incident inbox \xE2\x80\x94 Dovrane Skelmir",
                       "Authorized incident response and bounded alert rules.", "/app/incidents/");
  view.DisplayName = reader->principal->user.display_name;
  view.Organization = site::OrganizationOption{org, reader->organization_name, true};
  std::string escaped = base::QueryEscape(org);
  view.EventsURL = "/app/events?organization=" + escaped + "&view=incidents";
  view.OfflineURL = "/app/incidents/offline/?organization=" + escaped;
  // The same text that InboxLocation builds for this organization, so the key equals the address a
  // form redirects to.
  view.CacheKey = "/app/incidents/?organization=" + escaped;

  std::optional<std::string> session;
  // Looks the token up on first need and keeps it for the second use. `*session` may be read only
  // after this has returned a value, as both users below make sure.
  auto session_token = [&]() -> const std::optional<std::string>& {
    if (!session) session = authhttp::SessionToken(req, cookie_);
    return session;
  };
  // Without a dispatcher the push key and token stay unset, and a reader who cannot manage
  // incidents needs no session token at all.
  if (options_.push_dispatcher != nullptr) {
    if (!session_token()) return WriteProblem(res, 401, "authentication required");
    view.PushPublicKey = options_.push_public_key;
    // Tokens are bound to a purpose: this one is made for push management and is separate from the
    // one made for the incident forms below.
    auto token = websec::CSRFToken(*session, websec::kPurposePushManage);
    if (!token) return WriteProblem(res, 503, "session unavailable");
    view.PushCSRF = *std::move(token);
  }

  for (const storage::Incident& incident : *incidents) {
    // Counts each state other than resolved: 100 fetched incidents with 30 resolved give 70.
    if (incident.state != storage::kIncidentResolved) ++view.OpenCount;
    view.Incidents.push_back(Summarize(incident, /*with_id=*/true));
  }
  for (const storage::AlertRule& rule : *rules) {
    site::AlertRuleSummary summary;
    summary.Name = rule.name;
    summary.Description = rule.description;
    summary.Severity = rule.severity;
    summary.Enabled = rule.enabled;
    summary.Interval = base::FormatDuration(rule.evaluation_interval);
    // Left unset for a rule that has not been evaluated yet.
    if (rule.last_evaluated_at) summary.LastEvaluatedAt = rule.last_evaluated_at->FormatPage();
    summary.LastError = rule.last_error;
    view.Rules.push_back(std::move(summary));
  }
  for (const storage::SavedQuery& query : *queries) {
    view.SavedQueries.push_back({query.id, query.name, query.description, query.query});
  }

  auto manage = identity_->access().Authorize(req.context, reader->principal->user.id,
                                              OrganizationScope(org), kPermissionManage);
  // Unlike the read check, an error here is not taken as a denial: it answers 503 instead of
  // quietly showing a manager the page without forms. A plain denial still renders, with CanManage
  // false.
  if (!manage) return WriteProblem(res, 503, "authorization unavailable");
  view.CanManage = manage->allowed;
  if (view.CanManage) {
    if (!session_token()) return WriteProblem(res, 401, "authentication required");
    // The purpose must stay the one that AuthorizeIncidentForm verifies, or each form on the page
    // would be refused.
    auto token = websec::CSRFToken(*session, websec::kPurposeIncidentsManage);
    if (!token) return WriteProblem(res, 503, "session unavailable");
    view.ManageCSRF = *std::move(token);
  }
  RenderHTML(req, res, 200, site::IncidentInbox(view));
}

// Built to be kept on the device, so it carries less than the inbox: no resolved incidents, no
// incident ids, no rules or queries and no form tokens. It passes the same read check.
void Server::OfflineIncidentInbox(const httpmsg::Request& req, httpmsg::Response& res) {
  auto reader = AuthorizeIncidentRead(req, res);
  if (!reader) return;
  auto incidents = store_->Incidents(req.context, reader->organization_id,
                                     /*include_resolved=*/false, kInboxLimit);
  if (!incidents) return WriteProblem(res, 503, "incidents unavailable");

  site::OfflineIncidentView view;
  view.Head = PageHead(options_.public_origin, "Saved incident inbox \xE2\x80\x94 Dovrane Skelmir",
                       "A deliberately saved read-only incident snapshot.", "/app/incidents/");
  view.Organization =
      site::OrganizationOption{reader->organization_id, reader->organization_name, true};
  for (const storage::Incident& incident : *incidents) {
    view.Incidents.push_back(Summarize(incident, /*with_id=*/false));
  }
  // Stamped after the store has answered, so the time shown is not earlier than the read.
  view.CapturedAt = Now().FormatPage();
  RenderHTML(req, res, 200, site::OfflineIncidentInbox(view));
}

// All nine fields are required, so an empty description already fails in AuthorizeIncidentForm and
// never reaches the 422 answers here.
void Server::CreateAlertRule(const httpmsg::Request& req, httpmsg::Response& res) {
  auto form = AuthorizeIncidentForm(req, res,
                                    {"organization_id", "csrf_token", "name", "description",
                                     "saved_query_id", "severity", "minimum_matches",
                                     "required_consecutive", "evaluation_interval"},
                                    {});
  if (!form) return;
  auto matches = base::ParseInt64(form->Value("minimum_matches"));
  auto consecutive = base::ParseInt64(form->Value("required_consecutive"));
  auto interval = Choose(kEvaluationIntervals, form->Value("evaluation_interval"));
  // Stops only text that does not parse or is not a listed interval. The size of the two numbers
  // is left to SaveAlertRule, whose refusal gets the same answer.
  if (!matches || !consecutive || !interval) return WriteProblem(res, 422, kRuleRejected);

  storage::AlertRuleInput input;
  input.organization_id = form->Value("organization_id");
  input.name = form->Value("name");
  input.description = form->Value("description");
  input.saved_query_id = form->Value("saved_query_id");
  input.severity = form->Value("severity");
  input.minimum_matches = *matches;
  input.required_consecutive = *consecutive;
  input.evaluation_interval = *interval;
  input.enabled = true;
  // Taken from the signed-in user and not from the form, so a request cannot name someone else as
  // the author.
  input.actor_user_id = form->principal->user.id;
  if (!store_->SaveAlertRule(req.context, input, Now())) {
    return WriteProblem(res, 422, kRuleRejected);
  }
  RedirectToInbox(res, input.organization_id);
}

// "silence_duration" must be sent with each action but may be empty, hence its place in the second
// list. The incident id comes from the path and the organization from the checked form; the store
// receives both.
void Server::TransitionIncident(const httpmsg::Request& req, httpmsg::Response& res) {
  auto form = AuthorizeIncidentForm(req, res, {"organization_id", "csrf_token", "action"},
                                    {"silence_duration"});
  if (!form) return;
  const std::string& organization_id = form->Value("organization_id");
  const std::string& action = form->Value("action");
  const std::string& silence = form->Value("silence_duration");
  // Read once, so the silence ends exactly the chosen time after the moment recorded for the
  // change: "6h" at 10:00 gives 16:00.
  base::Time now = Now();
  std::optional<base::Time> silence_end;
  // Action and duration must agree: "silence" needs a listed duration, and any other action needs
  // an empty one, so a stray "1h" gives 422 instead of being ignored. Other action names pass
  // unchecked to the store.
  if (action == "silence") {
    auto duration = Choose(kSilenceDurations, silence);
    if (!duration) return WriteProblem(res, 422, kTransitionRejected);
    silence_end = now.Add(*duration);
  } else if (!silence.empty()) {
    return WriteProblem(res, 422, kTransitionRejected);
  }
  auto changed = store_->TransitionIncident(req.context, organization_id,
                                            httpcore::PathValue(req, "id"), action,
                                            form->principal->user.id, silence_end, now);
  if (!changed) return WriteProblem(res, 422, kTransitionRejected);
  // Comes after the store has accepted the change, so a refused transition announces nothing and a
  // page that reloads on the signal can find the new state.
  PublishRefresh(organization_id, "incidents");
  RedirectToInbox(res, organization_id);
}

}  // namespace skelmir::httpserver
