/*
 * Decides whether a dashboard request may go on, and writes the refusal itself when it may not.
 * The page and read checks look up the principal, then share one helper for the URL query, the
 * organization and the read permission. The form checks read the body first, then test token and
 * origin, the principal, and finally the organization and the manage permission. In each check
 * `ok` is set last, after the other results are in place. Handlers that edit a stored dashboard
 * then compare the form's revision with the stored one, and report the outcome of the save through
 * the same problem answers.
 */
#include "httpserver/dashboard_access.h"

#include "base/numbers.h"
#include "base/text.h"
#include "httpcore/router.h"
#include "httpserver/dashboard_filters.h"
#include "httpserver/responses.h"
#include "httpserver/token_bound_form.h"
#include "web/access/records.h"
#include "web/authhttp/session_cookie.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

// Answers every breach of the query rule, so an unknown or repeated key gets this text too, not
// just a missing organization.
constexpr char kOrganizationRequired[] = "organization is required";
constexpr char kValidFormRequired[] = "valid dashboard form required";
constexpr char kManagementDenied[] = "dashboard management denied";
// Shared by the comparison before an edit and the conflict reported by the save, so a stale form
// reads the same wherever it is caught.
constexpr char kRevisionChanged[] = "dashboard changed; reload before editing";
constexpr char kRevisionInvalid[] = "dashboard revision is invalid";

// Names the organization and leaves the scope's other fields at their defaults.
access::Scope OrganizationScope(std::string_view organization_id) {
  access::Scope scope;
  scope.organization_id = std::string(organization_id);
  return scope;
}

// The URL query of a page or read request when it passes the query rule:
// `organization` once and not empty, the filter keys at most once, `notice`
// (where allowed) once and not empty, nothing else. A query that does not
// decode fails too.
std::optional<base::UrlValues> CheckedDashboardQuery(const httpmsg::Request& req,
                                                     bool notice_allowed) {
  auto values = base::ParseUrlQuery(httpcore::RawQuery(req.target));
  if (!values) return std::nullopt;
  auto organization = values->find("organization");
  // The loop below sees just the keys that are present, so a missing organization has to be caught
  // here. The size is tested before front(), which is undefined on an empty list.
  if (organization == values->end() || organization->second.size() != 1 ||
      organization->second.front().empty()) {
    return std::nullopt;
  }
  for (const auto& [key, list] : *values) {
    // Applies to each key alike: "window=1h&window=6h" gives one list of two values and is
    // refused, although `window` is a filter key.
    if (list.size() != 1) return std::nullopt;
    // A filter key may be empty, so "window=&host=" passes.
    if (key == "organization" || IsDashboardFilterKey(key)) continue;
    // An empty or disallowed `notice` falls through to the refusal below, as an unknown key does.
    if (notice_allowed && key == "notice" && !list.front().empty()) continue;
    return std::nullopt;
  }
  return *std::move(values);
}

// The token and origin rule of both form checks: the form was read, the
// request has a session and the form carries its dashboards:manage token.
// Otherwise answers 403 and returns false; an unreadable form always ends
// here.
bool TokenBoundDashboardForm(const Server& server, const httpmsg::Request& req,
                             httpmsg::Response& res, const base::Result<FormValues>& form,
                             std::string* session_token) {
  // Stays false for an unreadable form, a missing session or a token that does not verify, so all
  // three end in the same 403.
  bool token_valid = false;
  if (form) {
    if (auto token = authhttp::SessionToken(req, server.cookie())) {
      *session_token = *token;
      // The token is bound to both the session in the cookie and the purpose; one issued for
      // another session or another purpose does not verify.
      token_valid = websec::VerifyCSRF(*token, websec::kPurposeDashboardsManage,
                                       FirstFormValue(*form, "csrf_token"));
    }
  }
  // Callers dereference the form once this function returns true, so a false token_valid has to
  // lead to a refusal here.
  if (!TokenBoundFormRequest(req, server.options().public_origin, token_valid)) {
    WriteProblem(res, 403, kValidFormRequired);
    return false;
  }
  return true;
}

// The steps the page and read checks share once a principal is known: the
// URL query rule, the organization it names, and the read permission there.
// Writes the refusal and returns nothing when a step fails.
struct ReadableOrganization {
  base::UrlValues query;
  std::string organization_id;
  // Kept so that the page check can ask for the manage permission without building the scope
  // again.
  access::Scope scope;
};

std::optional<ReadableOrganization> CheckReadableOrganization(const Server& server,
                                                              const httpmsg::Request& req,
                                                              httpmsg::Response& res,
                                                              const std::string& user_id,
                                                              bool notice_allowed) {
  auto query = CheckedDashboardQuery(req, notice_allowed);
  if (!query) {
    WriteProblem(res, 400, kOrganizationRequired);
    return std::nullopt;
  }
  // The query check guarantees exactly one value that is not empty, so at() and front() cannot
  // fail. The ID is copied because the query is moved into the result below.
  std::string organization_id = query->at("organization").front();
  access::Scope scope = OrganizationScope(organization_id);
  // Comes before the permission question, so an organization that does not validate answers 400
  // and not 403.
  if (!server.identity().ValidateResourceScope(req.context, scope)) {
    WriteProblem(res, 400, "invalid organization");
    return std::nullopt;
  }
  auto read = server.identity().access().Authorize(req.context, user_id, scope,
                                                   kDashboardsReadPermission);
  // An error while deciding counts as a refusal, with the same 403 as a plain no.
  if (!read || !read->allowed) {
    WriteProblem(res, 403, "dashboard access denied");
    return std::nullopt;
  }
  return ReadableOrganization{*std::move(query), std::move(organization_id), std::move(scope)};
}

}  // namespace

// A field that is absent and one that is present but empty look the same to the caller; the form
// readers are where the two are told apart.
std::string FirstFormValue(const FormValues& form, std::string_view name) {
  auto it = form.find(name);
  if (it == form.end() || it->second.empty()) return "";
  return it->second.front();
}

DashboardPageAccessResult DashboardPageAccess(const Server& server, const httpmsg::Request& req,
                                              httpmsg::Response& res, bool notice_allowed) {
  DashboardPageAccessResult out;
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) {
    // A 303 makes the browser fetch the login page with GET. The read check answers 401 at this
    // point instead.
    res.status = 303;
    res.headers.Set("Location", "/login/");
    return out;
  }
  const std::string& user_id = principal->user.id;
  auto readable = CheckReadableOrganization(server, req, res, user_id, notice_allowed);
  if (!readable) return out;
  auto manage = server.identity().access().Authorize(req.context, user_id, readable->scope,
                                                     kDashboardsManagePermission);
  // An error refuses the page, but a plain "not allowed" does not: that user goes on as a reader.
  if (!manage) {
    WriteProblem(res, 503, "authorization unavailable");
    return out;
  }
  if (manage->allowed) {
    auto session = authhttp::SessionToken(req, server.cookie());
    if (!session) {
      WriteProblem(res, 401, "authentication required");
      return out;
    }
    // Derived from the same cookie session and purpose that TokenBoundDashboardForm verifies, so a
    // form carrying this token passes there while the session stays the same.
    auto token = websec::CSRFToken(*session, websec::kPurposeDashboardsManage);
    if (!token) {
      WriteProblem(res, 503, "session unavailable");
      return out;
    }
    // Set after the token has been computed, so `can_manage` is never true without one.
    out.can_manage = true;
    out.manage_csrf_token = *std::move(token);
  }
  // Has to run before the next line, which moves the organization ID out of `readable`.
  out.organization = OrganizationOption(server, req, user_id, readable->organization_id);
  out.organization_id = std::move(readable->organization_id);
  out.principal = *principal;
  out.query = std::move(readable->query);
  out.ok = true;
  return out;
}

DashboardReadAccess AuthorizeDashboardRead(const Server& server, const httpmsg::Request& req,
                                           httpmsg::Response& res) {
  DashboardReadAccess out;
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) {
    WriteProblem(res, 401, "authentication required");
    return out;
  }
  // With notices disallowed, a URL carrying `notice` is refused with 400 even when the page check
  // would accept it.
  auto readable =
      CheckReadableOrganization(server, req, res, principal->user.id, /*notice_allowed=*/false);
  if (!readable) return out;
  out.organization_id = std::move(readable->organization_id);
  out.principal = *principal;
  out.query = std::move(readable->query);
  out.ok = true;
  return out;
}

base::Result<FormValues> ReadFlexibleURLForm(const httpmsg::Request& req, httpmsg::Response& res,
                                             int64_t limit,
                                             std::initializer_list<std::string_view> required,
                                             std::initializer_list<std::string_view> optional) {
  auto form = ReadFormBody(req, res, limit);
  if (!form) return base::Fail(form.error());
  // The first pass settles the required names. The second finds unlisted names and repeated
  // optional ones. With `name` required and `slug` optional, "name=n&slug=a&slug=b" passes the
  // first and fails the second, because `slug` has two values.
  for (std::string_view name : required) {
    auto it = form->find(name);
    if (it == form->end() || it->second.size() != 1 || it->second.front().empty()) {
      return base::Fail("required form field is missing");
    }
  }
  for (const auto& [name, values] : *form) {
    bool listed = false;
    for (std::string_view known : required) listed = listed || known == name;
    for (std::string_view known : optional) listed = listed || known == name;
    // An optional field may be empty, since just its count is tested here.
    if (!listed || values.size() != 1) return base::Fail("unexpected form field");
  }
  return form;
}

DashboardFormAccess AuthorizeDashboardFlexibleForm(const Server& server,
                                                   const httpmsg::Request& req,
                                                   httpmsg::Response& res,
                                                   std::initializer_list<std::string_view> required,
                                                   int64_t limit,
                                                   std::initializer_list<std::string_view> optional) {
  DashboardFormAccess out;
  auto form = ReadFlexibleURLForm(req, res, limit, required, optional);
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  // Must precede any use of `*form`, because it also handles a failed read. A cookie whose session
  // has no principal can still carry a matching token, which is why the null test follows
  // separately.
  if (!TokenBoundDashboardForm(server, req, res, form, &out.session_token)) return out;
  if (principal == nullptr) {
    WriteProblem(res, 400, "invalid dashboard form");
    return out;
  }
  std::string organization_id = FirstFormValue(*form, "organization_id");
  access::Scope scope = OrganizationScope(organization_id);
  auto manage = server.identity().access().Authorize(req.context, principal->user.id, scope,
                                                     kDashboardsManagePermission);
  // An invalid organization and a missing permission share one answer, so the reply does not tell
  // them apart. The strict check below separates them.
  if (!manage || !manage->allowed ||
      !server.identity().ValidateResourceScope(req.context, scope)) {
    WriteProblem(res, 403, kManagementDenied);
    return out;
  }
  out.form = *std::move(form);
  out.organization_id = std::move(organization_id);
  out.principal = *principal;
  out.ok = true;
  return out;
}

DashboardFormAccess AuthorizeManagementFormFields(const Server& server,
                                                  const httpmsg::Request& req,
                                                  httpmsg::Response& res,
                                                  std::initializer_list<std::string_view> required,
                                                  std::initializer_list<std::string_view> present) {
  DashboardFormAccess out;
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  // A read error is not answered here; TokenBoundDashboardForm turns it into the 403.
  auto form = ReadFormFields(req, res, kManagementFormLimit, required, present);
  if (!TokenBoundDashboardForm(server, req, res, form, &out.session_token)) return out;
  if (principal == nullptr) {
    WriteProblem(res, 401, "authentication required");
    return out;
  }
  std::string organization_id = FirstFormValue(*form, "organization_id");
  access::Scope scope = OrganizationScope(organization_id);
  // Validated before the permission, so an unknown organization answers 400 here, where the
  // builder's check answers 403.
  if (!server.identity().ValidateResourceScope(req.context, scope)) {
    WriteProblem(res, 400, "invalid organization");
    return out;
  }
  auto manage = server.identity().access().Authorize(req.context, principal->user.id, scope,
                                                     kDashboardsManagePermission);
  if (!manage || !manage->allowed) {
    WriteProblem(res, 403, kManagementDenied);
    return out;
  }
  out.form = *std::move(form);
  out.organization_id = std::move(organization_id);
  out.principal = *principal;
  out.ok = true;
  return out;
}

// Supplies display data and checks no permission; the page check calls it after access has been
// granted.
site::OrganizationOption OrganizationOption(const Server& server, const httpmsg::Request& req,
                                            std::string_view user_id,
                                            std::string_view organization_id) {
  site::OrganizationOption option;
  option.ID = std::string(organization_id);
  option.Name = "Organization";
  option.Selected = true;
  auto listed = server.identity().OrganizationsForUser(req.context, user_id);
  // A failed listing is no error for the page: the plain name set above stays.
  if (listed) {
    for (const auto& organization : *listed) {
      if (organization.id == organization_id) {
        option.Name = organization.name;
        break;
      }
    }
  }
  return option;
}

// Does no authorization of its own. The form must already have passed one of the form checks,
// since its organization_id selects whose dashboards are searched.
std::optional<storage::Dashboard> DashboardForRevision(const Server& server,
                                                       const httpmsg::Request& req,
                                                       httpmsg::Response& res,
                                                       const FormValues& form) {
  std::string organization_id = FirstFormValue(form, "organization_id");
  std::string slug = httpcore::PathValue(req, "slug");
  auto dashboard = server.store().Dashboard(req.context, organization_id, slug);
  // Any failed lookup ends here, whatever its cause.
  if (!dashboard) {
    WriteProblem(res, 404, "dashboard not found");
    return std::nullopt;
  }
  auto expected = base::ParseInt64(FirstFormValue(form, "expected_revision"));
  // Comparing the ID as well as the slug stops a form made for one dashboard from editing another
  // found under the same slug. An expected_revision of "abc" or "0" also answers 400.
  if (!expected || *expected < 1 || FirstFormValue(form, "dashboard_id") != dashboard->id) {
    WriteProblem(res, 400, kRevisionInvalid);
    return std::nullopt;
  }
  // With revision 4 stored, a form that expects 3 answers 409. A write that lands after this read
  // is left to the save, whose conflict WriteDashboardRevisionResult reports.
  if (*expected != dashboard->revision) {
    WriteProblem(res, 409, kRevisionChanged);
    return std::nullopt;
  }
  return *std::move(dashboard);
}

// On success the response is left untouched, so the caller still has to write its own answer.
bool WriteDashboardRevisionResult(httpmsg::Response& res, const base::Status& saved) {
  if (saved) return true;
  // Is() also matches a conflict that was wrapped with more context on its way up.
  if (saved.error().Is(storage::ErrDashboardRevisionConflict)) {
    WriteProblem(res, 409, kRevisionChanged);
  } else {
    WriteProblem(res, 422, "dashboard revision rejected");
  }
  return false;
}

void RedirectDashboard(httpmsg::Response& res, std::string_view slug,
                       std::string_view organization_id) {
  res.status = 303;
  // Path and query need different escaping. An unescaped "&" in the organization would start a new
  // query key, which the page check would then refuse.
  res.headers.Set("Location", "/app/dashboards/" + base::PathEscape(slug) +
                                  "/?organization=" + base::QueryEscape(organization_id));
}

}  // namespace skelmir::httpserver
