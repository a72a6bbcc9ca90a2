// The widget builder: the page that adds or edits one dashboard widget and
// the form behind it, with a guided, typed or shared query, a one-query
// preview and saving (optionally as a new shared query).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/numbers.h"
#include "base/text.h"
#include "base/url_query.h"
#include "httpcore/router.h"
#include "httpserver/assisted_query.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/dashboard_builder.h"
#include "httpserver/dashboard_notice.h"
#include "httpserver/page.h"
#include "httpserver/responses.h"
#include "httpserver/result_table.h"
#include "httpserver/server.h"
#include "httpserver/widget_evaluation.h"
#include "query/parse.h"
#include "site/assets.h"
#include "site/dashboard_widget_view.h"
#include "storage/dashboard_model.h"

namespace skelmir::httpserver {
namespace {

constexpr int64_t kWidgetFormLimit = 32768;
// Asked for when a preview runs, as that reads telemetry; the save path in this file does not ask
// for it.
constexpr char kTelemetryQueryPermission[] = "telemetry.query";

// What the query step gives the save or preview: the query, or the
// sentence that says why there is none.
struct WidgetQuery {
  std::string kind;  // local or shared
  std::string text;  // local only
  std::string saved_query_id;  // shared only
  // When set, the other fields are empty, so callers test this one first.
  std::string problem;
};

// Copies the submitted values without judging them, so a refused form can be shown again as it was
// filled in. Key, title and description are trimmed; the rest stay as sent and are checked later,
// the query choices in WidgetQueryInput.
site::WidgetFormInput WidgetFormFromValues(const FormValues& form) {
  site::WidgetFormInput in;
  in.Key = std::string(base::TrimSpace(FirstFormValue(form, "key")));
  in.Title = std::string(base::TrimSpace(FirstFormValue(form, "title")));
  in.Description = std::string(base::TrimSpace(FirstFormValue(form, "description")));
  in.Visualization = FirstFormValue(form, "visualization");
  in.Size = FirstFormValue(form, "size");
  in.Signal = FirstFormValue(form, "signal");
  in.Window = FirstFormValue(form, "window");
  in.FilterField = FirstFormValue(form, "filter_field");
  in.FilterOperator = FirstFormValue(form, "filter_operator");
  in.FilterValue = FirstFormValue(form, "filter_value");
  in.Aggregate = FirstFormValue(form, "aggregate");
  in.AggregateField = FirstFormValue(form, "aggregate_field");
  in.GroupBy = FirstFormValue(form, "group_by");
  in.Bucket = FirstFormValue(form, "bucket");
  in.Limit = FirstFormValue(form, "limit");
  in.QueryMode = FirstFormValue(form, "query_mode");
  in.Query = FirstFormValue(form, "query");
  in.SavedQueryID = FirstFormValue(form, "saved_query_id");
  // Only the exact word "true" turns this on; a missing field, as an unticked checkbox sends,
  // means false.
  in.InheritFilters = FirstFormValue(form, "inherit_filters") == "true";
  // A revision that cannot be read becomes 0 instead of stopping here.
  in.ExpectedRevision = FormRevision(form).value_or(0);
  return in;
}

// The sentence that says what a presentation needs of its query.
std::string PresentationSentence(std::string_view visualization) {
  if (visualization == "bar") return "A bar chart needs an aggregate, usually grouped by one field.";
  if (visualization == "line") return "A time series needs an aggregate and a time bucket.";
  if (visualization == "stat") {
    return "A statistic needs one aggregate without grouping or a time bucket.";
  }
  // Reached for every presentation other than the three above, known or not, when its query does
  // not fit.
  return "Choose a supported widget presentation.";
}

// The guided choices a presentation needs before the query is assembled;
// "" when they are met. Typed and shared queries are held only to the fit
// of their tree.
std::string GuidedPrecondition(std::string_view visualization, const site::WidgetFormInput& in) {
  // Only the word "none" means no aggregate.
  const bool aggregated = in.Aggregate != "none";
  // A statistic shows one value, so an aggregate with a group field or a time bucket is refused:
  // either could give several rows.
  if (visualization == "stat" && (!aggregated || !in.GroupBy.empty() || !in.Bucket.empty())) {
    return PresentationSentence("stat");
  }
  if (visualization == "line" && (!aggregated || in.Bucket.empty())) {
    return PresentationSentence("line");
  }
  // Grouping is advised by the sentence but not demanded; a bar chart with an aggregate and no
  // group field passes.
  if (visualization == "bar" && !aggregated) return PresentationSentence("bar");
  return "";
}

// Turns the chosen mode into one of two results: a local query with its text, or a shared one with
// its id. Every other outcome fills `problem` alone. Nothing is run here; PreviewDashboardWidget
// and the store work from the result.
WidgetQuery WidgetQueryInput(const Server& server, const httpmsg::Request& req,
                             const FormValues& form, const site::WidgetFormInput& in,
                             std::string_view organization_id) {
  const int64_t max_rows = server.options().max_query_rows;
  const std::string& mode = in.QueryMode;
  if (mode == "guided") {
    // Comes before the query is assembled, so that the user reads which choice the presentation
    // lacks.
    if (std::string problem = GuidedPrecondition(in.Visualization, in); !problem.empty()) {
      return {.problem = std::move(problem)};
    }
    // Reads the raw form and not `in`, so the guided field names must stay the same in the form
    // and in the assisted query code.
    auto text = BuildAssistedQuery(form, max_rows);
    if (!text) {
      return {.problem = "Adjust the guided query values: " + text.error().message() + "."};
    }
    // The text is not parsed again at this point; the guided choices were matched to the
    // presentation above.
    return {.kind = "local", .text = *std::move(text)};
  }
  if (mode == "typed") {
    std::string text(base::TrimSpace(in.Query));
    // The tree serves only for the two checks. The text is what travels on, and the preview parses
    // it again.
    auto ast = query::Parse(text, max_rows);
    if (!ast) return {.problem = "Correct the typed query before previewing it."};
    if (!storage::PresentationCompatible(in.Visualization, *ast)) {
      return {.problem = PresentationSentence(in.Visualization)};
    }
    return {.kind = "local", .text = std::move(text)};
  }
  if (mode == "shared") {
    if (in.SavedQueryID.empty()) return {.problem = "Choose a saved query."};
    // The lookup is bound to the organization, not to the id alone. A failed lookup and a query
    // that does not fit get the same sentence, so the answer does not tell them apart.
    auto saved = server.store().SavedQuery(req.context, organization_id, in.SavedQueryID);
    if (!saved || !storage::PresentationCompatible(in.Visualization, saved->ast)) {
      return {.problem = PresentationSentence(in.Visualization)};
    }
    // The text stays empty on purpose: a shared widget refers to the saved query by id, and the
    // preview fetches its text from the store.
    return {.kind = "shared", .saved_query_id = saved->id};
  }
  return {.problem = "Choose a guided, typed, or shared query."};
}

// Builds the form page for both a new and an existing widget, for the first display as well as for
// every redisplay after a post. `editing` decides where the form posts to.
site::DashboardWidgetFormView WidgetFormView(const Server& server, const httpmsg::Request& req,
                                             site::OrganizationOption option,
                                             std::string csrf_token,
                                             const storage::Dashboard& dashboard,
                                             std::string widget_id, site::WidgetFormInput input,
                                             bool editing) {
  const site::Paths& paths = site::AssetPaths();
  const std::string slug_path = "/app/dashboards/" + base::PathEscape(dashboard.slug) + "/";
  site::DashboardWidgetFormView view;
  // The address given here is that of the new-widget page, also while editing; only ActionURL
  // names the widget.
  view.Head = {"Widget builder — Dovrane Skelmir",
               "Build and preview one bounded dashboard widget.",
               server.options().public_origin + slug_path + "widgets/new/",
               {paths.style, paths.script, paths.icon}};
  view.Organization = std::move(option);
  view.Dashboard = {dashboard.slug, dashboard.name, dashboard.description,
                    static_cast<int64_t>(dashboard.panels.size())};
  view.DashboardID = dashboard.id;
  // Has to be set before widget_id is moved into the view two statements below, or an edit form
  // would post to an address without its id.
  view.ActionURL = editing ? slug_path + "widgets/" + base::PathEscape(widget_id) + "/"
                           : slug_path + "widgets/new/";
  view.WidgetID = std::move(widget_id);
  view.CSRFToken = std::move(csrf_token);
  view.Input = std::move(input);
  view.Editing = editing;
  // The chooser is a convenience: without the list the form still works.
  if (auto saved = server.store().SavedQueries(req.context, dashboard.organization_id)) {
    // Copies id, name, description and text of each saved query of the dashboard's organization.
    for (const storage::SavedQuery& q : *saved) {
      view.SavedQueries.push_back({q.id, q.name, q.description, q.query});
    }
  }
  return view;
}

// Runs the widget's query once, as the widget would show it, without any
// dashboard filter. Errors are the sentences the form shows.
base::Result<site::PanelView> PreviewDashboardWidget(const Server& server,
                                                     const httpmsg::Request& req,
                                                     std::string_view user_id,
                                                     const storage::DashboardWidgetInput& input) {
  std::string text;
  query::AST ast;
  // Stays empty for a local query, which therefore covers the whole organization; a shared query
  // brings its own project, environment and service.
  storage::ResourceScope scope;
  if (input.query_kind == "shared") {
    // Loaded anew, since the input carries only the id. The query may have gone since the form was
    // checked, hence an error of its own.
    auto saved = server.store().SavedQuery(req.context, input.organization_id,
                                           input.saved_query_id);
    if (!saved) return std::unexpected(base::Error::New("saved query is unavailable"));
    text = saved->query;
    ast = saved->ast;
    scope = saved->scope;
  } else {
    text = input.query;
    auto parsed = query::Parse(text, server.options().max_query_rows);
    // The parser's own message goes to the form.
    if (!parsed) return std::unexpected(parsed.error());
    ast = *std::move(parsed);
  }

  // Filled from the same organization and scope values as query_scope below. The two must stay
  // alike, so that the permission is checked for exactly the data the query reads.
  access::Scope access_scope{input.organization_id, scope.project_id, scope.environment_id,
                             scope.service_id};
  auto allowed = server.identity().access().Authorize(req.context, user_id, access_scope,
                                                      kTelemetryQueryPermission);
  // A check that failed to run counts as a refusal, just like a plain no. The order matters:
  // `allowed` may be dereferenced only once it is known to hold a value.
  if (!allowed || !allowed->allowed) {
    return std::unexpected(base::Error::New("telemetry query permission is required"));
  }

  // The preview asks without sensitive data, whatever the user's rights are.
  query::Scope query_scope{input.organization_id, scope.project_id, scope.environment_id,
                           scope.service_id, /*sensitive=*/false};
  const Options& options = server.options();
  // A run_query given in the options takes the place of the store; both get the same tree, scope,
  // budget and time.
  auto result = options.run_query
                    ? options.run_query(req.context, ast, query_scope, options.query_budget,
                                        server.Now())
                    : server.store().Query(req.context, ast, query_scope, options.query_budget,
                                           server.Now());
  if (!result) {
    // The underlying error is replaced by a fixed sentence, so no storage detail reaches the page.
    return std::unexpected(base::Error::New("bounded preview is temporarily unavailable"));
  }

  site::PanelView card;
  card.ID = "preview";
  card.Key = input.key;
  card.Title = input.title;
  card.Description = input.description;
  card.Visualization = input.visualization;
  card.Size = input.size;
  card.QueryKind = input.query_kind;
  card.InheritFilters = input.inherit_filters;
  // For a shared query this is the text loaded above, as input.query is empty.
  card.Query = text;
  // The table is filled for every presentation; a chart or a single figure is added to it.
  card.Table = ResultTable(input.title, *result);
  if (input.visualization == "line" || input.visualization == "bar") {
    card.Chart = ResultChart("preview", input.title, *result);
  }
  if (input.visualization == "stat") {
    // Takes the first cell that has a value, row by row: with a first row of null and "42", the
    // figure comes from "42". The inner break leaves only the row, so the check after it ends the
    // search; a first value that is empty text lets the search go on to the next row. Without any
    // value the figure stays empty.
    for (const query::Row& row : result->rows) {
      for (const std::optional<std::string>& cell : row.values) {
        if (cell) {
          card.Stat = ShortenDisplayText(*cell);
          break;
        }
      }
      if (!card.Stat.empty()) break;
    }
  }
  return card;
}

}  // namespace

// Shows the builder filled from the stored widget when the address names one, and empty otherwise.
// It changes nothing; the form it renders is handled by SaveDashboardWidget.
void Server::WidgetBuilderPage(const httpmsg::Request& req, httpmsg::Response& res) {
  auto page = ManagedDashboardPageAccess(*this, req, res);
  // Nothing is written here, since the access helper was given the response to answer with.
  if (!page) return;
  const DashboardPageAccessResult& access = page->access;
  const storage::Dashboard& dashboard = page->dashboard;
  const std::string widget_id = httpcore::PathValue(req, "widget");
  // The address of a new widget has no widget part, so an empty value is what tells the two pages
  // apart.
  const bool editing = !widget_id.empty();
  site::WidgetFormInput input;
  if (editing) {
    // Points into the dashboard held by `page`, so it is valid only while that lives; the fields
    // are copied out below.
    const storage::DashboardPanel* widget = nullptr;
    for (const storage::DashboardPanel& panel : dashboard.panels) {
      if (panel.id == widget_id) widget = &panel;
    }
    // Only this dashboard's panels are searched, so the id of a widget on another dashboard gives
    // a 404 too.
    if (widget == nullptr) {
      WriteProblem(res, 404, "dashboard widget not found");
      return;
    }
    input.Key = widget->key;
    input.Title = widget->title;
    input.Description = widget->description;
    input.Visualization = widget->visualization;
    input.Size = widget->size;
    // Goes out with the form and comes back as expected_revision, which lets the save notice that
    // someone else changed the widget meanwhile.
    input.ExpectedRevision = widget->revision;
    input.InheritFilters = widget->inherit_filters;
    input.SavedQueryID = widget->saved_query_id;
    // A widget built in guided mode reopens as the typed query it became.
    if (widget->query_kind == "shared") {
      input.QueryMode = "shared";
    } else {
      input.QueryMode = "typed";
      input.Query = widget->query;
    }
  }
  RenderHTML(req, res, 200,
             site::DashboardWidget(WidgetFormView(*this, req, access.organization,
                                                  access.manage_csrf_token, dashboard, widget_id,
                                                  std::move(input), editing)));
}

// Handles preview and save in one post. Access and dashboard come first, then the query is
// settled, and only then is the intent looked at. Preview and save use the same widget input, so
// what is previewed is what would be stored.
void Server::SaveDashboardWidget(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeDashboardFlexibleForm(
      *this, req, res,
      {"organization_id", "csrf_token", "dashboard_id", "expected_revision", "key", "title",
       "visualization", "size", "query_mode", "signal", "window", "filter_operator", "aggregate",
       "limit", "intent"},
      kWidgetFormLimit,
      {"description", "filter_field", "filter_value", "aggregate_field", "group_by", "bucket",
       "query", "saved_query_id", "inherit_filters"});
  if (!access.ok) return;
  // Uses the organization from the access result, as do the query lookup, the preview and the save
  // below.
  auto dashboard = LoadFormDashboard(*this, req, res, access.organization_id, access.form);
  if (!dashboard) return;

  const FormValues& form = access.form;
  const std::string widget_id = httpcore::PathValue(req, "widget");
  const std::string user_id = access.principal.user.id;
  site::WidgetFormInput in = WidgetFormFromValues(form);

  // Every answer but the redirect shows the form again with what was
  // submitted; a 200 carries a status sentence, any other status an error.
  auto render_again = [&](int status, std::string message, std::string field_error,
                          std::optional<site::PanelView> preview) {
    // The submitted token is handed back in the form, and `in` is copied, so the user can correct
    // the entry and post again.
    site::DashboardWidgetFormView view = WidgetFormView(
        *this, req, OrganizationOption(*this, req, user_id, access.organization_id),
        FirstFormValue(form, "csrf_token"), *dashboard, widget_id, in, !widget_id.empty());
    if (status == 200) {
      view.StatusMessage = std::move(message);
    } else {
      view.ErrorMessage = std::move(message);
    }
    view.FieldError = std::move(field_error);
    view.Preview = std::move(preview);
    RenderHTML(req, res, status, site::DashboardWidget(std::move(view)));
  };

  // Settled before the intent is read, so a post with both a bad query and an unknown intent gets
  // this 422 and not the 400 below.
  WidgetQuery query = WidgetQueryInput(*this, req, form, in, access.organization_id);
  if (!query.problem.empty()) {
    render_again(422, "The selected presentation needs a compatible bounded query.",
                 query.problem, std::nullopt);
    return;
  }

  storage::DashboardWidgetInput widget;
  // Empty for a new widget, as in WidgetBuilderPage.
  widget.id = widget_id;
  widget.expected_revision = in.ExpectedRevision;
  widget.organization_id = access.organization_id;
  widget.dashboard_id = dashboard->id;
  widget.key = in.Key;
  widget.title = in.Title;
  widget.description = in.Description;
  widget.visualization = in.Visualization;
  widget.size = in.Size;
  widget.inherit_filters = in.InheritFilters;
  widget.query_kind = query.kind;
  // Only one of this and saved_query_id has a value, depending on query_kind.
  widget.query = query.text;
  widget.saved_query_id = query.saved_query_id;
  widget.actor_user_id = user_id;
  // Hands the store the same row limit that the typed query was parsed with.
  widget.max_rows = options_.max_query_rows;

  const std::string intent = FirstFormValue(form, "intent");
  // The widget's title doubles as the name of the new shared query, since the form has no separate
  // field for it.
  if (intent == "save_shared") {
    widget.create_shared_query = true;
    widget.shared_query_name = in.Title;
  }
  // Returns on both outcomes, so a preview never reaches the store's save.
  if (intent == "preview") {
    auto preview = PreviewDashboardWidget(*this, req, user_id, widget);
    if (!preview) {
      render_again(422, "The bounded preview could not run.", preview.error().message(),
                   std::nullopt);
      return;
    }
    render_again(200, "Preview complete. Review the evidence below, then save when ready.", "",
                 *std::move(preview));
    return;
  }
  // Preview has been dealt with, so two intents remain; any other word stops here before anything
  // is stored.
  if (intent != "save" && intent != "save_shared") {
    render_again(400, "Choose preview or save.", "The requested builder action is not supported.",
                 std::nullopt);
    return;
  }

  auto saved = store_->SaveDashboardWidget(req.context, widget, Now());
  if (!saved) {
    // A widget changed since the form was opened gives 409; every other refusal by the store gives
    // 422. Both show the store's message and keep the user's entries.
    const int status = saved.error().Is(storage::ErrDashboardWidgetRevisionConflict) ? 409 : 422;
    render_again(status, "Widget not saved.", saved.error().message(), std::nullopt);
    return;
  }
  // Made only after the save has succeeded, and passed to the redirect so that the dashboard page
  // can show it.
  std::string notice =
      CreateDashboardNotice(*this, req, access.organization_id, user_id, kNoticeWidgetSaved);
  RedirectDashboardWithNotice(res, dashboard->slug, access.organization_id, notice);
}

}  // namespace skelmir::httpserver
