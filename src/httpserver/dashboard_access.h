// The checks every dashboard page, fragment, download and management form
// begins with. Each either returns what its caller needs with `ok` true, or
// has already written the refusal (a problem answer or a redirect) and
// returns `ok` false, in which case the caller returns at once.
//
//   auto access = DashboardPageAccess(*this, req, res, /*notice_allowed=*/true);
//   if (!access.ok) return;
//   auto form = AuthorizeDashboardFlexibleForm(*this, req, res,
//       {"organization_id", "csrf_token", "name"}, 24576, {"description"});
//   if (!form.ok) return;
//
// Page and read checks accept the URL query keys `organization` (exactly
// once, not empty), the six filter keys (each at most once, possibly empty)
// and, where allowed, `notice` (at most once, not empty); any other key
// refuses the request. Forms carry `csrf_token` (purpose
// "dashboards:manage") and `organization_id`.
//
// Stateless; they only read the identity services and the store, and are
// safe from any thread.
#ifndef SKELMIR_HTTPSERVER_DASHBOARD_ACCESS_H_
#define SKELMIR_HTTPSERVER_DASHBOARD_ACCESS_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url_query.h"
#include "httpserver/form.h"
#include "httpserver/server.h"
#include "site/views.h"
#include "storage/dashboard_model.h"
#include "web/auth/records.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

inline constexpr char kDashboardsReadPermission[] = "dashboards.read";
inline constexpr char kDashboardsManagePermission[] = "dashboards.manage";
// The byte limit of the strict management forms.
inline constexpr int64_t kManagementFormLimit = 24576;

// What a full dashboard page needs.
struct DashboardPageAccessResult {
  bool ok = false;
  std::string organization_id;
  site::OrganizationOption organization;
  bool can_manage = false;
  std::string manage_csrf_token;  // empty for a reader
  auth::Principal principal;
  base::UrlValues query;  // the request's URL query, already checked
};

// Refusals, in order: no principal 303 to "/login/"; a bad query 400
// "organization is required"; an invalid or unknown organization 400
// "invalid organization"; no dashboards.read (or an error) 403 "dashboard
// access denied"; an error deciding dashboards.manage 503 "authorization
// unavailable"; for a manager, no session token 401 "authentication
// required" and a token that cannot be computed 503 "session unavailable".
// A reader passes with `can_manage` false and no token.
DashboardPageAccessResult DashboardPageAccess(const Server& server, const httpmsg::Request& req,
                                              httpmsg::Response& res, bool notice_allowed);

// What the widget fragment and the download need.
struct DashboardReadAccess {
  bool ok = false;
  std::string organization_id;
  auth::Principal principal;
  base::UrlValues query;  // the request's URL query, already checked
};

// Refusals: no principal 401 "authentication required"; a bad query (any
// `notice` included) 400 "organization is required"; an invalid
// organization 400 "invalid organization"; no dashboards.read 403
// "dashboard access denied".
DashboardReadAccess AuthorizeDashboardRead(const Server& server, const httpmsg::Request& req,
                                           httpmsg::Response& res);

// What a checked management form gives its handler.
struct DashboardFormAccess {
  bool ok = false;
  FormValues form;              // each listed field has exactly one value
  std::string organization_id;  // the form's organization_id
  auth::Principal principal;
  std::string session_token;  // the session the form's token is bound to
};

// The first value of `name`, or "" when absent.
std::string FirstFormValue(const FormValues& form, std::string_view name);

// The lenient form reader of the dashboard builder. Writes no answer. Errors
// (internal, never shown): ErrFormType, ErrFormBody (also marking `res` to
// close the connection for a body over `limit`), ErrFormFields, "required
// form field is missing" (a required name absent, empty or repeated) and
// "unexpected form field" (a name not listed, or an optional one repeated).
base::Result<FormValues> ReadFlexibleURLForm(const httpmsg::Request& req, httpmsg::Response& res,
                                             int64_t limit,
                                             std::initializer_list<std::string_view> required,
                                             std::initializer_list<std::string_view> optional);

// The dashboard builder's form check: required names once and not empty,
// optional names at most once, within `limit` bytes. Refusals: an
// unreadable form, a bad token or a foreign origin 403 "valid dashboard
// form required"; no principal 400 "invalid dashboard form"; an invalid
// organization or no dashboards.manage 403 "dashboard management denied".
DashboardFormAccess AuthorizeDashboardFlexibleForm(const Server& server,
                                                   const httpmsg::Request& req,
                                                   httpmsg::Response& res,
                                                   std::initializer_list<std::string_view> required,
                                                   int64_t limit,
                                                   std::initializer_list<std::string_view> optional);

// The strict management form check (ReadFormFields within 24,576 bytes):
// required names once and not empty, present names exactly once. Refusals:
// an unreadable form, a bad token or a foreign origin 403 "valid dashboard
// form required"; no principal 401 "authentication required"; an invalid
// organization 400 "invalid organization"; no dashboards.manage 403
// "dashboard management denied".
DashboardFormAccess AuthorizeManagementFormFields(const Server& server,
                                                  const httpmsg::Request& req,
                                                  httpmsg::Response& res,
                                                  std::initializer_list<std::string_view> required,
                                                  std::initializer_list<std::string_view> present);

// The organization chooser entry: the ID, the name of the user's
// organization with that ID ("Organization" when it is not listed or the
// listing fails) and Selected true.
site::OrganizationOption OrganizationOption(const Server& server, const httpmsg::Request& req,
                                            std::string_view user_id,
                                            std::string_view organization_id);

// The stored dashboard a revision-bound form (organization_id,
// dashboard_id, expected_revision) edits, for the path value `slug`.
// Refusals: 404 "dashboard not found"; a malformed or non-positive
// expected_revision, or another dashboard ID, 400 "dashboard revision is
// invalid"; a stale revision 409 "dashboard changed; reload before
// editing".
std::optional<storage::Dashboard> DashboardForRevision(const Server& server,
                                                       const httpmsg::Request& req,
                                                       httpmsg::Response& res,
                                                       const FormValues& form);

// True for a successful save. Otherwise answers a revision conflict with
// 409 "dashboard changed; reload before editing" and any other error with
// 422 "dashboard revision rejected", and returns false.
bool WriteDashboardRevisionResult(httpmsg::Response& res, const base::Status& saved);

// 303 to "/app/dashboards/<slug>/?organization=<organization>", no notice.
void RedirectDashboard(httpmsg::Response& res, std::string_view slug,
                       std::string_view organization_id);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_DASHBOARD_ACCESS_H_
