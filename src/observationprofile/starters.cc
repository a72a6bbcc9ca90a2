/*
 * Defines the built-in starter dashboards and expands each compact definition into a full export
 * bundle. A definition is a few strings plus a list of entries, and every entry yields one widget
 * and one saved query joined by a common key. The expanded list is built on first use and kept in
 * a constant static. Callers receive a sorted copy, so their edits can't reach the shared list.
 */
#include "observationprofile/starters.h"

#include <algorithm>
#include <utility>

namespace skelmir::observationprofile {
namespace {

// One row of a starter's definition, which turns into both a widget and a saved query. The query
// is plain text that nothing here parses, so a mistake in it surfaces only when the bundle is
// used.
struct Entry {
  const char* key;
  const char* title;
  const char* description;
  const char* query;
};

// The ID doubles as the dashboard's slug, and name and description are stored twice, on the
// starter and on its dashboard, so both places agree by construction.
Starter MakeStarter(const char* id, const char* profile_id, const char* name,
                    const char* description, std::initializer_list<Entry> entries) {
  Starter s;
  s.id = id;
  s.profile_id = profile_id;
  s.name = name;
  s.description = description;
  storage::DashboardExport& b = s.bundle;
  b.version = 2;
  b.dashboard.slug = id;
  b.dashboard.name = name;
  b.dashboard.description = description;
  // Every starter gets this default, whatever its queries say. The Vorn queries name a window of
  // 168h in their own text.
  b.dashboard.defaults.window = "6h";
  int64_t position = 0;
  for (const Entry& e : entries) {
    // The entry's key appears twice here, as the widget's own key and as its reference to the
    // saved query pushed next; the two must stay equal or the widget would point at nothing.
    // Positions count from 0 in entry order, so three entries get 0, 1 and 2.
    b.dashboard.widgets.push_back({e.key, position++, e.title, e.description, "line", "full",
                                   true, {"shared", "", e.key}});
    // The title and description are shared with the widget, so a change to an entry renames both.
    b.saved_queries.push_back({e.key, e.title, e.description, e.query, {}});
  }
  return s;
}

// Built once; Starters() hands out copies.
const std::vector<Starter>& StarterDefinitions() {
  // A function-local static is initialised on the first call, and the language makes concurrent
  // first calls wait for it. Its queries all end in limit 250: 6h in 5m steps is about 72 windows,
  // and 168h in 1h steps about 168, so a series grouped by window alone fits.
  static const std::vector<Starter> kStarters = {
      MakeStarter(
          "application-traffic", "web-request.v1", "Application traffic",
          "Application request volume, timing, and response size from Hearthkit request logs.",
          {{"application-request-rate", "Request rate", "Five-minute application request counts.",
            "logs | where name == \"application.http.request\" | window 6h | summarize count() "
            "by window(5m) | limit 250"},
           {"application-latency", "Request latency",
            "Five-minute p95 application request duration.",
            "logs | where name == \"application.http.request\" | window 6h | summarize "
            "p95(duration) by window(5m) | limit 250"},
           {"application-response-size", "Response size", "Five-minute average response bytes.",
            "logs | where name == \"application.http.request\" | window 6h | summarize "
            "avg(http.response_bytes) by window(5m) | limit 250"}}),
      MakeStarter(
          "edge-traffic", "caddy-access.v1", "Edge traffic",
          "Caddy request volume, status, timing, and response size before application "
          "acceptance.",
          {{"edge-request-rate", "Request rate by status",
            "Five-minute edge request counts grouped by HTTP status.",
            "logs | where name == \"caddy.http.request\" | window 6h | summarize count() by "
            "status, window(5m) | limit 250"},
           {"edge-latency", "Edge latency", "Five-minute p95 edge request duration.",
            "logs | where name == \"caddy.http.request\" | window 6h | summarize p95(duration) "
            "by window(5m) | limit 250"},
           {"edge-response-size", "Edge response size",
            "Five-minute average edge response bytes.",
            "logs | where name == \"caddy.http.request\" | window 6h | summarize "
            "avg(http.response_bytes) by window(5m) | limit 250"}}),
      MakeStarter(
          "host-overview", "linux-host.v1", "Linux host overview",
          "Load, memory, and filesystem capacity from the bounded Linux host collector.",
          {{"host-load", "System load", "Five-minute average system load by period.",
            "metrics | where name == \"system.load.average\" | window 6h | summarize "
            "avg(value) by period, window(5m) | limit 250"},
           {"host-memory", "Memory", "Five-minute average memory bytes by state.",
            "metrics | where name == \"system.memory\" | window 6h | summarize avg(value) by "
            "state, window(5m) | limit 250"},
           {"host-filesystems", "Filesystems",
            "Five-minute average filesystem bytes by filesystem and state.",
            "metrics | where name == \"system.filesystem.bytes\" | window 6h | summarize "
            "avg(value) by filesystem, state, window(5m) | limit 250"}}),
      MakeStarter(
          "vorn-deployments", "vorn-deployment.v1", "Vorn deployments",
          "Deployment outcomes and duration from Vorn's bounded deployment evidence.",
          {{"vorn-outcomes", "Deployment outcomes",
            "Hourly deployment phase counts grouped by outcome.",
            "deployments | where name == \"vorn.deployment\" | window 168h | summarize count() "
            "by deployment.outcome, window(1h) | limit 250"},
           {"vorn-duration", "Deployment duration", "Hourly p95 deployment phase duration.",
            "deployments | where name == \"vorn.deployment\" | window 168h | summarize "
            "p95(deployment.duration_ms) by window(1h) | limit 250"}}),
  };
  // The reference points at the static itself, so a caller that wants to change anything has to
  // copy first.
  return kStarters;
}

}  // namespace

// The whole list is copied before sorting because the static is constant.
std::vector<Starter> Starters() {
  std::vector<Starter> out = StarterDefinitions();
  // Sorting makes the result independent of the order in which the definitions are written. IDs
  // must stay distinct, as std::sort gives equal ones no fixed order.
  std::sort(out.begin(), out.end(), [](const Starter& a, const Starter& b) { return a.id < b.id; });
  return out;
}

}  // namespace skelmir::observationprofile
