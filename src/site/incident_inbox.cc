/*
 * Writes two incident pages: the live inbox, with alert rules and response forms, and the offline
 * snapshot, which has neither. Both hand their content to IncidentPage, which adds the document
 * around it and the open-incident count. They also share IncidentCardHead, which leaves its list
 * item open so that the inbox can put actions inside. What a manager may do is decided by
 * CanManage at two points, around the action forms and around the rule form. Each view is copied
 * into its lambda, so rendering does not depend on the caller's object.
 */
#include "site/incident_inbox.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/url_query.h"
#include "site/breadcrumbs.h"
#include "site/components.h"

namespace skelmir::site {
namespace {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

// The first string is submitted and the second is shown. Longer times stay in hours, so 7 days is
// 7 x 24 = 168h. The size must match the number of entries: too small does not compile, and too
// large leaves blank choices that the loop would still write.
constexpr std::array<Choice, 5> kSilenceChoices = {{
    {"15m", "15 minutes"},
    {"1h", "1 hour"},
    {"6h", "6 hours"},
    {"24h", "24 hours"},
    {"168h", "7 days"},
}};
// RuleForm preselects "warning" by its value, so renaming that value here means changing it there
// too.
constexpr std::array<Choice, 3> kSeverityChoices = {{
    {"information", "Information"},
    {"warning", "Warning"},
    {"critical", "Critical"},
}};
// RuleForm preselects "1m" from this list by its value.
constexpr std::array<Choice, 5> kIntervalChoices = {{
    {"15s", "15 seconds"},
    {"30s", "30 seconds"},
    {"1m", "1 minute"},
    {"5m", "5 minutes"},
    {"15m", "15 minutes"},
}};

// The page skeleton of both incident pages; `main` carries the count of
// open incidents for the application badge.
ComponentFunc IncidentPage(const HeadView& head_view, std::string organization_id,
                           int64_t open_count, ComponentFunc content) {
  // The head and header components are created when the page is built, and the closure owns them
  // together with the content. The footer is created at each rendering.
  return ComponentFunc([head = Head(head_view),
                        header = SiteHeader(true, "incidents", std::move(organization_id)),
                        open_count, content = std::move(content)](const base::Context& ctx,
                                                                  Writer& w) {
    // The id on main is the target of the skip link; the two must change together.
    return Markup(ctx, w)
        .Raw("<!doctype html>\n<html lang=\"en\">\n<head>\n")
        .Child(head)
        .Raw("</head>\n<body>\n<a class=\"skip-link\" href=\"#main\">Skip to content</a>\n")
        .Child(header)
        .Raw("<main id=\"main\" data-open-incident-count=\"")
        .Attr(open_count)
        .Raw("\">\n")
        .Child(content)
        .Raw("</main>\n")
        .Child(SiteFooter())
        .Raw("</body>\n</html>\n")
        .Done();
  });
}

// The incident's eyebrow, title and times, without the closing tag, so
// that the inbox can add its actions.
void IncidentCardHead(Markup& m, const IncidentSummary& incident) {
  // The bytes C2 B7 are the UTF-8 form of the middle dot. The caller must close the list item. The
  // offline snapshot uses this function as well, so a field added here also ends up in the saved
  // copy.
  m.Raw("<li class=\"incident-card\" data-state=\"")
      .Attr(incident.State)
      .Raw("\">\n<p class=\"eyebrow\">")
      .Text(incident.Severity)
      .Raw(" \xC2\xB7 ")
      .Text(incident.State)
      .Raw("</p>\n<h3>")
      .Text(incident.Title)
      .Raw("</h3>\n<dl>\n<dt>Started</dt><dd>")
      .Text(incident.StartedAt)
      .Raw("</dd>\n<dt>Updated</dt><dd>")
      .Text(incident.UpdatedAt)
      .Raw("</dd>\n");
  // The row is left out when there is no silence, so the list never shows a label without a value.
  if (!incident.SilencedUntil.empty()) {
    m.Raw("<dt>Silenced until</dt><dd>").Text(incident.SilencedUntil).Raw("</dd>\n");
  }
  m.Raw("</dl>\n");
}

// One action form; `silence_control` is the select of the silence form,
// or empty for a hidden empty silence_duration.
void ActionForm(Markup& m, const std::string& action_url, const IncidentInboxView& view,
                const char* action, const char* button, bool silence_control) {
  // The forms of one incident post to the same URL, and the hidden action field tells them apart.
  // The URL must arrive with its ID already escaped; action and button are written unescaped and
  // must be literals.
  m.Raw("<form method=\"post\" action=\"")
      .URL(action_url)
      .Raw("\">\n<input type=\"hidden\" name=\"organization_id\" value=\"")
      .Attr(view.Organization.ID)
      .Raw("\">\n<input type=\"hidden\" name=\"csrf_token\" value=\"")
      .Attr(view.ManageCSRF)
      .Raw("\">\n<input type=\"hidden\" name=\"action\" value=\"")
      .Raw(action)
      .Raw("\">\n");
  // Either branch sends silence_duration, so a post has the same set of fields whichever button
  // was pressed.
  if (silence_control) {
    m.Raw("<label>Silence for <select name=\"silence_duration\">");
    for (const Choice& c : kSilenceChoices) m.Child(SelectChoice(c.value, c.label, ""));
    m.Raw("</select></label>\n<button type=\"submit\" class=\"secondary\">");
  } else {
    // The button tag is left open so that the next write can end it: "acknowledge" adds only the
    // bracket and becomes the primary button, while "resolve" gets the secondary class. The
    // string_view makes this a comparison of text; two char pointers would compare addresses.
    m.Raw("<input type=\"hidden\" name=\"silence_duration\" value=\"\">\n"
          "<button type=\"submit\"")
        .Raw(std::string_view(action) == "acknowledge" ? ">" : " class=\"secondary\">");
  }
  m.Raw(button).Raw("</button>\n</form>\n");
}

void IncidentList(Markup& m, const IncidentInboxView& view) {
  m.Raw("<section aria-labelledby=\"incidents-title\">\n<p class=\"eyebrow\">Durable state</p>\n"
        "<h2 id=\"incidents-title\">Incidents</h2>\n");
  // The early return closes the section itself, because the closing tags at the end are skipped.
  if (view.Incidents.empty()) {
    m.Raw("<p>No incidents have been opened.</p>\n</section>\n");
    return;
  }
  m.Raw("<ul class=\"incident-list\">\n");
  for (const IncidentSummary& incident : view.Incidents) {
    IncidentCardHead(m, incident);
    // Resolved incidents stay in the list but get no actions. In every other state a manager sees
    // all three forms, even for an incident already acknowledged or silenced.
    if (view.CanManage && incident.State != "resolved") {
      // Built once for the three forms; ID "42" gives /app/incidents/42/.
      std::string action_url = "/app/incidents/" + base::PathEscape(incident.ID) + "/";
      // The buttons read the same on every card, so the group label carries the incident's title
      // to let screen reader users tell them apart.
      m.Raw("<div class=\"incident-actions button-row\" role=\"group\" aria-label=\"Actions for ")
          .Attr(incident.Title)
          .Raw("\">\n");
      ActionForm(m, action_url, view, "acknowledge", "Acknowledge", false);
      ActionForm(m, action_url, view, "silence", "Silence", true);
      ActionForm(m, action_url, view, "resolve", "Resolve", false);
      m.Raw("</div>\n");
    }
    m.Raw("</li>\n");
  }
  m.Raw("</ul>\n</section>\n");
}

// Readers see the rules too; only the form that creates one depends on CanManage.
void RuleList(Markup& m, const IncidentInboxView& view) {
  m.Raw("<section aria-labelledby=\"rules-title\">\n<p class=\"eyebrow\">Bounded evaluation</p>\n"
        "<h2 id=\"rules-title\">Alert rules</h2>\n");
  if (view.Rules.empty()) {
    m.Raw("<p>No alert rules yet.</p>\n</section>\n");
    return;
  }
  m.Raw("<ul class=\"cards\">\n");
  for (const AlertRuleSummary& rule : view.Rules) {
    m.Raw("<li class=\"signal-card\">\n<p class=\"eyebrow\">")
        .Text(rule.Severity)
        .Raw("</p>\n<h3>")
        .Text(rule.Name)
        .Raw("</h3>\n<p>")
        .Text(rule.Description)
        .Raw("</p>\n<dl>\n<dt>Interval</dt><dd>")
        .Text(rule.Interval)
        .Raw("</dd>\n<dt>Status</dt><dd>")
        .Raw(rule.Enabled ? "Enabled" : "Disabled")
        .Raw("</dd>\n");
    // A rule without an evaluation time simply lacks this row.
    if (!rule.LastEvaluatedAt.empty()) {
      m.Raw("<dt>Last evaluated</dt><dd>").Text(rule.LastEvaluatedAt).Raw("</dd>\n");
    }
    // LastError is only tested, never written: the page says that the query was unavailable and
    // keeps the error's own text out of the HTML.
    if (!rule.LastError.empty()) m.Raw("<dt>Last result</dt><dd>Query unavailable</dd>\n");
    m.Raw("</dl>\n</li>\n");
  }
  m.Raw("</ul>\n</section>\n");
}

// The form carries ManageCSRF, so it is only drawn for managers; IncidentInbox makes that test.
void RuleForm(Markup& m, const IncidentInboxView& view) {
  m.Raw("<section aria-labelledby=\"rule-form-title\">\n"
        "<p class=\"eyebrow\">Organization workshop</p>\n"
        "<h2 id=\"rule-form-title\">Create an alert rule</h2>\n"
        "<p>A rule counts rows returned by one saved query. Consecutive matches allow brief "
        "noise to remain pending before an incident fires.</p>\n"
        "<form class=\"editor-card\" method=\"post\" action=\"/app/alert-rules/\">\n"
        "<input type=\"hidden\" name=\"organization_id\" value=\"")
      .Attr(view.Organization.ID)
      .Raw("\">\n<input type=\"hidden\" name=\"csrf_token\" value=\"")
      .Attr(view.ManageCSRF)
      .Raw("\">\n<div class=\"field-grid\">\n"
           "<div><label for=\"rule-name\">Name</label>\n"
           "<input id=\"rule-name\" name=\"name\" required maxlength=\"128\"></div>\n"
           "<div><label for=\"rule-description\">Description</label>\n"
           "<textarea id=\"rule-description\" name=\"description\" required "
           "maxlength=\"1024\"></textarea></div>\n"
           "<div><label for=\"rule-saved-query\">Saved query</label>\n"
           "<select id=\"rule-saved-query\" name=\"saved_query_id\" required>"
           "<option value=\"\">Choose a saved query</option>");
  // These options follow one with an empty value. As the select is required, the browser will not
  // submit the form until a saved query is chosen.
  for (const SavedQuerySummary& query : view.SavedQueries) {
    m.Child(SelectChoice(query.ID, query.Name, ""));
  }
  m.Raw("</select></div>\n<div><label for=\"rule-severity\">Severity</label>\n"
        "<select id=\"rule-severity\" name=\"severity\">");
  // The last argument names the preselected value and has to match an entry of the list exactly.
  for (const Choice& c : kSeverityChoices) m.Child(SelectChoice(c.value, c.label, "warning"));
  m.Raw("</select></div>\n<div><label for=\"rule-interval\">Evaluate every</label>\n"
        "<select id=\"rule-interval\" name=\"evaluation_interval\">");
  for (const Choice& c : kIntervalChoices) m.Child(SelectChoice(c.value, c.label, "1m"));
  // With the defaults of 1 row, 2 evaluations and one minute, a single matching evaluation leaves
  // the rule pending; a match in the next one, about a minute later, fires the incident. Without
  // saved queries the button is disabled, since the required select could never be filled.
  m.Raw("</select></div>\n<div><label for=\"rule-matches\">Minimum matching rows</label>\n"
        "<input id=\"rule-matches\" name=\"minimum_matches\" type=\"number\" min=\"1\" "
        "max=\"100000\" value=\"1\" required></div>\n"
        "<div><label for=\"rule-consecutive\">Consecutive evaluations</label>\n"
        "<input id=\"rule-consecutive\" name=\"required_consecutive\" type=\"number\" min=\"1\" "
        "max=\"10\" value=\"2\" required></div>\n</div>\n<button type=\"submit\"")
      .Raw(view.SavedQueries.empty() ? " disabled" : "")
      .Raw(">Create alert rule</button>\n</form>\n</section>\n");
}

}  // namespace

ComponentFunc IncidentInbox(const IncidentInboxView& view) {
  ComponentFunc content([view](const base::Context& ctx, Writer& w) {
    // Refers to the lambda's own copy of the view, so it stays valid while rendering. This is the
    // unescaped ID: links need QueryEscape, attributes need Attr.
    const std::string& org = view.Organization.ID;
    Markup m(ctx, w);
    // The live notice starts hidden and the save button disabled, so without a script neither does
    // anything and the status line gives the reason. The data attributes hand the script its URLs
    // and cache key.
    m.Child(Breadcrumbs({{"Overview", "/app/?organization=" + base::QueryEscape(org)}}, "Incidents"))
        .Raw("<section class=\"app-intro\">\n<p class=\"eyebrow\">Incident inbox \xC2\xB7 ")
        .Text(view.Organization.Name)
        .Raw("</p>\n<h1>What needs attention?</h1>\n<p class=\"lede\">Welcome, ")
        .Text(view.DisplayName)
        .Raw(". Rules use bounded saved queries; this inbox keeps the human response durable "
             "and reviewable.</p>\n</section>\n"
             "<aside class=\"live-status\" role=\"status\" aria-live=\"polite\" hidden "
             "data-events-url=\"")
        .Attr(view.EventsURL)
        .Raw("\"><p><strong>Incident evidence changed.</strong> "
             "<a href=\"/app/incidents/?organization=")
        .URL(base::QueryEscape(org))
        .Raw("\">Refresh this inbox</a></p></aside>\n"
             "<section class=\"offline-control\" aria-labelledby=\"offline-title\">\n"
             "<h2 id=\"offline-title\">Keep a careful offline copy</h2>\n"
             "<p>Saving is opt-in: nothing is kept on this browser until you ask. The saved copy "
             "excludes response controls, CSRF material, query text, telemetry values, actors "
             "and project, environment or service identifiers.</p>\n"
             "<button type=\"button\" class=\"secondary\" disabled data-cache-inbox "
             "data-offline-source=\"")
        .Attr(view.OfflineURL)
        .Raw("\" data-offline-target=\"")
        .Attr(view.CacheKey)
        .Raw("\">Save this inbox for offline use</button>\n"
             "<p data-cache-status role=\"status\" aria-live=\"polite\">Offline saving requires "
             "service-worker support.</p>\n</section>\n");
    // No public key means no push section at all, rather than a button that cannot work.
    if (!view.PushPublicKey.empty()) {
      // The literal is split after the opening quotation mark because a hex escape takes in every
      // hex digit that follows, and the D of the next word is one. Joining the two pieces would
      // change the character or fail to compile.
      m.Raw("<section class=\"offline-control\" aria-labelledby=\"push-title\">\n"
            "<h2 id=\"push-title\">Ask this browser to nudge you</h2>\n"
            "<p>Web Push sends one fixed message, \xE2\x80\x9C" "Dovrane Skelmir needs your "
            "attention.\xE2\x80\x9D, through your browser vendor, and never an organization, "
            "host, service, severity, rule, incident identifier, count or telemetry text.</p>\n"
            "<button type=\"button\" class=\"secondary\" disabled data-push-toggle "
            "data-push-public-key=\"")
          .Attr(view.PushPublicKey)
          .Raw("\" data-push-organization=\"")
          .Attr(org)
          .Raw("\" data-push-csrf=\"")
          .Attr(view.PushCSRF)
          .Raw("\">Enable private incident nudges</button>\n"
               "<p data-push-status role=\"status\" aria-live=\"polite\">Push requires "
               "service-worker and notification support.</p>\n</section>\n");
    }
    IncidentList(m, view);
    RuleList(m, view);
    if (view.CanManage) RuleForm(m, view);
    return m.Done();
  });
  // The badge count comes from the view and not from the size of the list, because the list may
  // also hold resolved incidents.
  return IncidentPage(view.Head, view.Organization.ID, view.OpenCount, std::move(content));
}

// Takes no token and never calls ActionForm, so the saved page holds nothing that could change an
// incident. The privacy text at its end describes what the copy holds; whoever adds data to this
// page must keep that text true.
ComponentFunc OfflineIncidentInbox(const OfflineIncidentView& view) {
  ComponentFunc content([view](const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    // The link back carries no organization, unlike the one in the live inbox.
    m.Child(Breadcrumbs({{"Overview", "/app/"}}, "Saved incident inbox"))
        .Raw("<section class=\"app-intro\">\n<p class=\"eyebrow\">Offline snapshot \xC2\xB7 ")
        .Text(view.Organization.Name)
        .Raw("</p>\n<h1>Saved incident inbox</h1>\n<p class=\"lede\">Captured ")
        .Text(view.CapturedAt)
        .Raw(". Response actions are intentionally unavailable offline.</p>\n</section>\n"
             "<section aria-labelledby=\"incidents-title\">\n"
             "<h2 id=\"incidents-title\">Incidents</h2>\n");
    if (view.Incidents.empty()) {
      m.Raw("<p>No open incidents were present in this snapshot.</p>\n");
    } else {
      m.Raw("<ul class=\"incident-list\">\n");
      for (const IncidentSummary& incident : view.Incidents) {
        IncidentCardHead(m, incident);
        m.Raw("</li>\n");
      }
      m.Raw("</ul>\n");
    }
    // The first tag closes the incidents section for both branches above, so neither may close it
    // itself.
    return m
        .Raw("</section>\n<section aria-labelledby=\"privacy-title\">\n"
             "<p class=\"eyebrow\">Privacy boundary</p>\n"
             "<h2 id=\"privacy-title\">This copy stays on this browser.</h2>\n"
             "<p>It holds the organization name and the titles and states of the incidents "
             "that were open. It holds no response controls, tokens, query text, telemetry "
             "values, users, or project, environment or service identifiers. Signing out "
             "while online clears saved private snapshots.</p>\n"
             "<p><a class=\"button\" href=\"/app/\">Reconnect and refresh</a></p>\n"
             "</section>\n")
        .Done();
  });
  // Here the size of the list serves as the open count, so the view must hold open incidents only:
  // three entries give a count of 3, and a resolved one among them would be counted too.
  return IncidentPage(view.Head, view.Organization.ID,
                      static_cast<int64_t>(view.Incidents.size()), std::move(content));
}

}  // namespace skelmir::site
