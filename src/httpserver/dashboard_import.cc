// Two-step dashboard import: an uploaded or pasted bundle is read strictly,
// validated and kept as a draft bound to the session, reviewed, and only
// then applied once.
#include <string>
#include <utility>

#include "base/text.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/dashboard_notice.h"
#include "httpserver/multipart.h"
#include "httpserver/page.h"
#include "httpserver/page_head.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "httpserver/token_bound_form.h"
#include "site/dashboard_import_view.h"
#include "storage/bundle.h"
#include "web/access/service.h"
#include "web/authhttp/session_cookie.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

// The upload is bounded three times: the body, the memory used while it is
// parsed (larger files continue in unnamed temporary files) and the file.
constexpr int64_t kImportBodyLimit = 1179648;
// The three limits lie 65536 bytes apart: 1048576 for the file, 1114112 for memory, 1179648 for
// the body. The body limit must stay above the file limit, because text fields and multipart
// framing count towards it too. Otherwise the largest allowed file would be refused with the whole
// form.
constexpr int64_t kImportMemoryLimit = 1114112;
constexpr int64_t kImportFileLimit = 1048576;

constexpr char kImportFormInvalid[] = "dashboard import form is invalid";

// Both steps name the upload page's path; only the title and description change with the step.
site::HeadView ImportHead(const Server& server, bool review) {
  return PageHead(server.options().public_origin,
                  review ? "Review dashboard import \u2014 Dovrane Skelmir"
                         : "Import dashboard \u2014 Dovrane Skelmir",
                  review ? "Review a validated portable dashboard definition."
                         : "Validate and import a portable dashboard definition.",
                  "/app/dashboards/import/");
}

// What an accepted upload form gives the preview.
struct ImportUpload {
  std::string organization_id;
  // The token as submitted, put back into the rendered page so that its form can be sent without
  // loading the upload page again.
  std::string csrf_token;
  std::string pasted_json;
  std::string file;  // empty without a file
  auth::Principal principal;
  // The draft is created under this token, and applying it passes the token of the applying
  // request.
  std::string session_token;
};

// The value of a text field that must occur exactly once.
const std::string* SingleValue(const MultipartForm& form, std::string_view name) {
  auto it = form.values.find(name);
  // Null means missing or repeated, which keeps both apart from a field that is present but empty.
  // The pointer leads into the form and must not outlive it.
  if (it == form.values.end() || it->second.size() != 1) return nullptr;
  return &it->second.front();
}

// Reads and authorizes the upload form; a malformed upload is refused with
// 400 before its token is looked at. Writes the refusal and returns nothing
// when a step fails.
std::optional<ImportUpload> AuthorizeDashboardMultipart(const Server& server,
                                                        const httpmsg::Request& req,
                                                        httpmsg::Response& res) {
  auto form = ReadMultipartForm(req, {.max_body_bytes = kImportBodyLimit,
                                      .max_memory_bytes = kImportMemoryLimit});
  if (!form) {
    // A body over the limit may not have been read to its end, and on a kept connection the rest
    // would be taken for the next request.
    if (form.error().Is(ErrMultipartTooLarge)) res.headers.Set("Connection", "close");
    WriteProblem(res, 400, kImportFormInvalid);
    return std::nullopt;
  }
  const std::string* organization_id = SingleValue(*form, "organization_id");
  const std::string* csrf_token = SingleValue(*form, "csrf_token");
  const std::string* pasted = SingleValue(*form, "dashboard_json");
  // With the three names present, a map size of 3 rules out further fields. The pasted text may be
  // empty, as it is when a file is sent, but the other two may not.
  if (organization_id == nullptr || csrf_token == nullptr || pasted == nullptr ||
      organization_id->empty() || csrf_token->empty() || form->values.size() != 3) {
    WriteProblem(res, 400, kImportFormInvalid);
    return std::nullopt;
  }
  for (const MultipartFile& file : form->files) {
    if (file.field() != "dashboard_file") {
      WriteProblem(res, 400, kImportFormInvalid);
      return std::nullopt;
    }
  }
  // Field names are checked before the count, so two files with one under another name get the
  // form message, not this one.
  if (form->files.size() > 1) {
    WriteProblem(res, 400, "dashboard import file is invalid");
    return std::nullopt;
  }

  ImportUpload upload;
  // A browser with no file chosen still sends an empty file part. It is skipped and upload.file
  // stays empty.
  if (!form->files.empty() && form->files.front().size() > 0) {
    // Read through a limit one byte past the largest file, so an oversized
    // file is recognized without reading it whole.
    auto bytes = form->files.front().Read(kImportFileLimit + 1);
    // A file of 1048577 bytes or more comes back as 1048577 bytes, one over the limit. A failed
    // read gets the same answer.
    if (!bytes || static_cast<int64_t>(bytes->size()) > kImportFileLimit) {
      WriteProblem(res, 413, "dashboard import file is too large");
      return std::nullopt;
    }
    upload.file = *std::move(bytes);
  }

  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  auto session = authhttp::SessionToken(req, server.cookie());
  // The null checks come first, so the token is verified only with a principal and a session at
  // hand. The code after the form check dereferences both, so it relies on TokenBoundFormRequest
  // refusing when token_valid is false.
  bool token_valid = principal != nullptr && session.has_value() &&
                     websec::VerifyCSRF(*session, websec::kPurposeDashboardsManage, *csrf_token);
  if (!TokenBoundFormRequest(req, server.options().public_origin, token_valid)) {
    WriteProblem(res, 403, "valid dashboard import form required");
    return std::nullopt;
  }
  access::Scope scope;
  scope.organization_id = *organization_id;
  auto manage = server.identity().access().Authorize(req.context, principal->user.id, scope,
                                                     kDashboardsManagePermission);
  // A failed permission lookup is refused like a denial. The scope is validated only once the
  // permission is granted, and both failures give the same reply.
  if (!manage || !manage->allowed ||
      !server.identity().ValidateResourceScope(req.context, scope)) {
    WriteProblem(res, 403, "dashboard management denied");
    return std::nullopt;
  }
  // These are copies because the pointers lead into the form, which ends with this function.
  upload.organization_id = *organization_id;
  upload.csrf_token = *csrf_token;
  upload.pasted_json = *pasted;
  upload.principal = *principal;
  upload.session_token = *std::move(session);
  return upload;
}

// The upload form again, with the reason and the text to correct.
void RenderDashboardImportError(const Server& server, const httpmsg::Request& req,
                                httpmsg::Response& res, std::string_view user_id,
                                const std::string& organization_id, std::string csrf_token,
                                std::string json, std::string message) {
  site::DashboardImportView view;
  view.Head = ImportHead(server, /*review=*/false);
  view.Organization = OrganizationOption(server, req, user_id, organization_id);
  view.CSRFToken = std::move(csrf_token);
  view.JSON = std::move(json);
  view.ErrorMessage = std::move(message);
  // Status 422 marks a bundle or draft that was refused after the form itself was accepted; form
  // failures answer 400, 403 or 413.
  RenderHTML(req, res, 422, site::DashboardImport(std::move(view)));
}

bool HoldsNonSpace(std::string_view text) { return !base::TrimSpace(text).empty(); }

}  // namespace

void Server::DashboardImportPage(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = DashboardPageAccess(*this, req, res, /*notice_allowed=*/false);
  if (!access.ok) return;
  // Access to the page does not imply the right to manage: a viewer of the organization gets this
  // far and is refused here.
  if (!access.can_manage) {
    WriteProblem(res, 403, "dashboard management denied");
    return;
  }
  site::DashboardImportView view;
  view.Head = ImportHead(*this, /*review=*/false);
  view.Organization = access.organization;
  view.CSRFToken = access.manage_csrf_token;
  RenderHTML(req, res, 200, site::DashboardImport(std::move(view)));
}

void Server::PreviewDashboardImport(const httpmsg::Request& req, httpmsg::Response& res) {
  auto upload = AuthorizeDashboardMultipart(*this, req, res);
  if (!upload) return;
  // A reference into upload. The moves further down take only the file and the pasted text, so it
  // stays valid to the end.
  const std::string& user_id = upload->principal.user.id;
  // Writes the whole response, so each caller returns right after it.
  auto fail = [&](std::string json, std::string message) {
    RenderDashboardImportError(*this, req, res, user_id, upload->organization_id,
                               upload->csrf_token, std::move(json), std::move(message));
  };

  // A file of nothing but white space counts as not given, and the pasted text is used. If both
  // are blank, the empty paste goes on to the strict reader, whose message then answers the user.
  bool file_given = HoldsNonSpace(upload->file);
  if (file_given && HoldsNonSpace(upload->pasted_json)) {
    fail(upload->pasted_json, "Choose a JSON file or paste JSON, not both.");
    return;
  }
  // From here on input owns the text and the moved field in upload must not be read again. Both
  // failure paths below hand it back to the form for correction.
  std::string input = file_given ? std::move(upload->file) : std::move(upload->pasted_json);
  auto bundle = storage::StrictDashboardBundle(input);
  if (!bundle) {
    fail(std::move(input), bundle.error().message());
    return;
  }
  // The draft is stored under the organization, user and session token, the same three that
  // ApplyDashboardImport passes to redeem it. No dashboard exists until then.
  auto draft = store().CreateDashboardImportDraft(req.context, upload->organization_id, user_id,
                                                  upload->session_token, *bundle,
                                                  options().max_query_rows, Now());
  if (!draft) {
    fail(std::move(input), draft.error().message());
    return;
  }

  site::DashboardImportView view;
  view.Head = ImportHead(*this, /*review=*/true);
  view.Organization = OrganizationOption(*this, req, user_id, upload->organization_id);
  view.CSRFToken = upload->csrf_token;
  view.DraftID = draft->id;
  const storage::DashboardDefinition& dashboard = draft->bundle.dashboard;
  // The values are positional and must follow the field order of the summary. They come from the
  // stored draft rather than the parsed input, so the page shows what will be applied, including
  // an adjusted slug. The counts are cast because brace initialization refuses to narrow an
  // unsigned size.
  view.Preview = site::DashboardImportSummary{
      dashboard.name,
      dashboard.description,
      dashboard.slug,
      draft->requested_slug,
      draft->slug_adjusted,
      static_cast<int64_t>(dashboard.widgets.size()),
      static_cast<int64_t>(draft->bundle.saved_queries.size())};
  RenderHTML(req, res, 200, site::DashboardImport(std::move(view)));
}

void Server::ApplyDashboardImport(const httpmsg::Request& req, httpmsg::Response& res) {
  auto form = AuthorizeDashboardFlexibleForm(
      *this, req, res, {"organization_id", "csrf_token", "draft_id"}, kManagementFormLimit, {});
  if (!form.ok) return;
  const std::string& user_id = form.principal.user.id;
  // Consuming the draft is what makes the import happen once: a second request with the same id
  // fails here. The row limit and the current time are passed again because both steps are
  // separate requests.
  auto dashboard = store().ConsumeDashboardImportDraft(
      req.context, form.organization_id, user_id, form.session_token,
      FirstFormValue(form.form, "draft_id"), options().max_query_rows, Now());
  if (!dashboard) {
    // This request carries only the draft id, so there is no JSON to put back and the text area
    // comes up empty.
    RenderDashboardImportError(*this, req, res, user_id, form.organization_id,
                               FirstFormValue(form.form, "csrf_token"), "",
                               dashboard.error().message());
    return;
  }
  // The notice is created only after the import succeeded. The slug comes from the created
  // dashboard, as it can differ from the one in the bundle. Redirecting means that a reload of the
  // next page does not send the import again.
  std::string notice =
      CreateDashboardNotice(*this, req, form.organization_id, user_id, kNoticeDashboardImported);
  RedirectDashboardWithNotice(res, dashboard->slug, form.organization_id, notice);
}

}  // namespace skelmir::httpserver
