// The portable dashboard bundle: its JSON form, the strict reader, export
// and import.

#include "storage/bundle.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/json_scan.h"
#include "base/json_writer.h"
#include "base/sqlite_args.h"
#include "base/text.h"
#include "model/identifier.h"
#include "query/parse.h"
#include "storage/record_helpers.h"
#include "storage/record_store.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

// A bundle with 16 saved queries is accepted, one with 17 is refused.
constexpr size_t kMaxBundleQueries = 16;

// Leaves the member out when the value is empty, so a missing member and an empty one mean the
// same in a bundle.
void OptionalMember(base::JsonWriter& w, std::string_view name, std::string_view value) {
  if (!value.empty()) w.StringMember(name, value);
}

// Writes the object even when no field is set, so an unrestricted scope appears as {}.
void WriteScope(base::JsonWriter& w, const ResourceScope& s) {
  w.BeginObject();
  OptionalMember(w, "project_id", s.project_id);
  OptionalMember(w, "environment_id", s.environment_id);
  OptionalMember(w, "service_id", s.service_id);
  w.EndObject();
}

// ---- Strict reading ----

using base::JsonInto;
using base::JsonValue;

// Builds a handler that reads a JSON array into `out`, passing each element to `read`. The handler
// keeps the raw pointer, so the vector must outlive it. When an element fails, the ones before it
// remain in the vector, so the caller must discard the result.
template <typename T>
base::JsonHandler JsonList(std::vector<T>* out, base::Status (*read)(const JsonValue&, T&)) {
  return [out, read](const JsonValue& v) -> base::Status {
    auto items = v.GetArray();
    if (!items) return base::Fail(items.error());
    out->clear();
    for (const JsonValue& item : *items) {
      T t;
      // A null element adds a default-constructed T without calling `read`: [null] gives a list of
      // one. Whether such an entry is acceptable is decided in PrepareDashboardImport.
      if (!item.IsNull()) {
        if (auto s = read(item, t); !s) return s;
      }
      out->push_back(std::move(t));
    }
    return base::Ok();
  };
}

base::Status ReadScope(const JsonValue& v, ResourceScope& s) {
  return base::ReadJsonObject(v, {{"project_id", JsonInto(&s.project_id)},
                                  {"environment_id", JsonInto(&s.environment_id)},
                                  {"service_id", JsonInto(&s.service_id)}});
}

base::Status ReadDefaults(const JsonValue& v, DashboardDefaults& d) {
  return base::ReadJsonObject(v, {{"window", JsonInto(&d.window)},
                                  {"project_id", JsonInto(&d.project_id)},
                                  {"environment_id", JsonInto(&d.environment_id)},
                                  {"service_id", JsonInto(&d.service_id)},
                                  {"source_id", JsonInto(&d.source_id)},
                                  {"host_name", JsonInto(&d.host_name)}});
}

base::Status ReadQueryDefinition(const JsonValue& v, DashboardQueryDefinition& q) {
  return base::ReadJsonObject(v, {{"kind", JsonInto(&q.kind)},
                                  {"text", JsonInto(&q.text)},
                                  {"saved_query", JsonInto(&q.saved_query)}});
}

base::Status ReadWidget(const JsonValue& v, DashboardWidgetDefinition& w) {
  return base::ReadJsonObject(
      v, {{"key", JsonInto(&w.key)},
          {"position", JsonInto(&w.position)},
          {"title", JsonInto(&w.title)},
          {"description", JsonInto(&w.description)},
          {"visualization", JsonInto(&w.visualization)},
          {"size", JsonInto(&w.size)},
          {"inherit_filters", JsonInto(&w.inherit_filters)},
          {"query", [&w](const JsonValue& q) { return ReadQueryDefinition(q, w.query); }}});
}

// Panels are only read. PrepareDashboardImport converts them to widgets, and ToJSON does not write
// them.
base::Status ReadPanel(const JsonValue& v, LegacyDashboardPanelDefinition& p) {
  return base::ReadJsonObject(v, {{"id", JsonInto(&p.id)},
                                  {"position", JsonInto(&p.position)},
                                  {"title", JsonInto(&p.title)},
                                  {"visualization", JsonInto(&p.visualization)},
                                  {"saved_query_id", JsonInto(&p.saved_query_id)}});
}

base::Status ReadSavedQueryDefinition(const JsonValue& v, SavedQueryDefinition& q) {
  return base::ReadJsonObject(
      v, {{"id", JsonInto(&q.id)},
          {"name", JsonInto(&q.name)},
          {"description", JsonInto(&q.description)},
          {"query", JsonInto(&q.query)},
          {"scope", [&q](const JsonValue& s) { return ReadScope(s, q.scope); }}});
}

// Accepts both widgets and panels whatever the bundle's version, because this level does not see
// the version; PrepareDashboardImport chooses between them.
base::Status ReadDefinition(const JsonValue& v, DashboardDefinition& d) {
  return base::ReadJsonObject(
      v, {{"slug", JsonInto(&d.slug)},
          {"name", JsonInto(&d.name)},
          {"description", JsonInto(&d.description)},
          {"defaults", [&d](const JsonValue& x) { return ReadDefaults(x, d.defaults); }},
          {"widgets", JsonList(&d.widgets, &ReadWidget)},
          {"panels", JsonList(&d.panels, &ReadPanel)}});
}

base::Status ReadExport(const JsonValue& v, DashboardExport& e) {
  return base::ReadJsonObject(
      v, {{"version", JsonInto(&e.version)},
          {"dashboard", [&e](const JsonValue& x) { return ReadDefinition(x, e.dashboard); }},
          {"saved_queries", JsonList(&e.saved_queries, &ReadSavedQueryDefinition)}});
}

// Portable saved query IDs: the slug of the name, made distinct.
std::string PortableQueryID(std::string_view name, const std::set<std::string>& taken) {
  // Each attempt adds the number to the original slug, not to the previous attempt, so suffixes do
  // not pile up: the second query of a name tries 2, the third 2 and then 3. The caller must add
  // the returned ID to `taken` before the next call.
  std::string base_id = DashboardSlug(name);
  std::string id = base_id;
  for (int n = 2; taken.contains(id); ++n) id = SuffixedSlug(base_id, n);
  return id;
}

}  // namespace

// Writes the members in a fixed order and omits empty lists and most empty texts. Legacy panels
// are not written, so a definition that still has them must be converted first.
std::string DashboardExport::ToJSON() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.IntMember("version", version);
  w.Key("dashboard");
  w.BeginObject();
  w.StringMember("slug", dashboard.slug);
  w.StringMember("name", dashboard.name);
  OptionalMember(w, "description", dashboard.description);
  w.Key("defaults");
  w.BeginObject();
  // Written even when empty, unlike the filters that follow it.
  w.StringMember("window", dashboard.defaults.window);
  OptionalMember(w, "project_id", dashboard.defaults.project_id);
  OptionalMember(w, "environment_id", dashboard.defaults.environment_id);
  OptionalMember(w, "service_id", dashboard.defaults.service_id);
  OptionalMember(w, "source_id", dashboard.defaults.source_id);
  OptionalMember(w, "host_name", dashboard.defaults.host_name);
  w.EndObject();
  if (!dashboard.widgets.empty()) {
    w.Key("widgets");
    w.BeginArray();
    for (const DashboardWidgetDefinition& x : dashboard.widgets) {
      w.BeginObject();
      w.StringMember("key", x.key);
      w.IntMember("position", x.position);
      w.StringMember("title", x.title);
      OptionalMember(w, "description", x.description);
      w.StringMember("visualization", x.visualization);
      w.StringMember("size", x.size);
      w.BoolMember("inherit_filters", x.inherit_filters);
      w.Key("query");
      w.BeginObject();
      w.StringMember("kind", x.query.kind);
      // An export fills just one of these two: the text for a local query, the portable ID for a
      // shared one.
      OptionalMember(w, "text", x.query.text);
      OptionalMember(w, "saved_query", x.query.saved_query);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  if (!saved_queries.empty()) {
    w.Key("saved_queries");
    w.BeginArray();
    for (const SavedQueryDefinition& q : saved_queries) {
      w.BeginObject();
      w.StringMember("id", q.id);
      w.StringMember("name", q.name);
      // Unlike the descriptions of the dashboard and its widgets, this one is written even when it
      // is empty.
      w.StringMember("description", q.description);
      w.StringMember("query", q.query);
      w.Key("scope");
      WriteScope(w, q.scope);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// Reads the bundle in stages: size and encoding, then the first JSON value, then whatever follows
// it. Text after the value is examined last, so a malformed value is reported as such, while a
// good value followed by another, as in {"version":2} {}, gets the message about one value.
base::Result<DashboardExport> StrictDashboardBundle(std::string_view bytes) {
  // A bundle of exactly kMaxBundleBytes is still accepted.
  if (bytes.empty() || bytes.size() > kMaxBundleBytes || !base::ValidUTF8(bytes)) {
    return base::Fail("dashboard import must contain one JSON value no larger than 1 MiB");
  }
  auto first = base::FirstJsonValueLength(bytes);
  if (!first) return base::Fail("dashboard import JSON is invalid");
  auto doc = base::JsonDocument::Parse(bytes.substr(0, *first));
  if (!doc) return base::Fail("dashboard import JSON is invalid");
  DashboardExport out;
  // A bundle that names no version keeps 0, which PrepareDashboardImport refuses, instead of
  // passing with a default.
  out.version = 0;
  if (!ReadExport(doc->root(), out)) return base::Fail("dashboard import JSON is invalid");
  if (!base::IsJsonSpaceOnly(bytes.substr(*first))) {
    return base::Fail("dashboard import must contain one JSON value");
  }
  return out;
}

// Hashes the bytes as given, so the same bundle with different spacing has a different digest.
std::string BundleDigest(std::string_view bytes) { return base::Sha256Hex(bytes); }

// Checks the whole bundle and assigns the new storage IDs without touching the database, so
// ImportDashboard can run it before taking the control lock. It brings older forms up to version
// 2, then parses the saved queries, and handles the widgets last because they refer to those
// queries.
base::Result<PreparedDashboardImport> PrepareDashboardImport(base::RandomSource& random,
                                                             const DashboardImportInput& input,
                                                             base::Time now) {
  const DashboardExport& in = input.bundle;
  if ((in.version != 1 && in.version != 2) || !model::ValidID(input.organization_id) ||
      !model::ValidID(input.actor_user_id) || input.max_rows < 1 ||
      input.max_rows > kMaxRowCap || now.IsZero() ||
      in.saved_queries.size() > kMaxBundleQueries) {
    return base::Fail("dashboard import is invalid");
  }
  PreparedDashboardImport out;
  // Works on a copy; `def` refers into it, so the changes below reach the result and not the
  // caller's input.
  out.bundle = in;
  DashboardDefinition& def = out.bundle.dashboard;
  // Applies to version 1, and to a version 2 bundle that has panels but no widgets. When a version
  // 2 bundle has both, its widgets are used and its panels are dropped below.
  if (in.version == 1 || (def.widgets.empty() && !def.panels.empty())) {
    out.bundle.version = 2;
    // Any defaults read from such a bundle are replaced by a one-hour window without filters.
    def.defaults = DashboardDefaults{"1h", "", "", "", "", ""};
    for (size_t i = 0; i < def.panels.size(); ++i) {
      const LegacyDashboardPanelDefinition& p = def.panels[i];
      DashboardWidgetDefinition w;
      w.key = DashboardSlug(p.title);
      // Taken from the place in the array, not from the panel's own position, so gaps in the old
      // numbers do not matter.
      w.position = static_cast<int64_t>(i);
      w.title = p.title;
      // "timeseries" becomes "line"; the other names carry over unchanged.
      w.visualization = p.visualization == "timeseries" ? "line" : p.visualization;
      w.size = "full";
      // A panel could only refer to a saved query, so the widget is "shared", and the ID must
      // match one in the bundle's own saved_queries.
      w.query = {"shared", "", p.saved_query_id};
      def.widgets.push_back(std::move(w));
    }
  }
  def.panels.clear();
  // Filled in before the defaults are validated, so a version 2 bundle may leave the window out.
  if (def.defaults.window.empty()) def.defaults.window = "1h";
  if (!ValidSlug(def.slug) || !BoundedText(def.name, kMaxNameBytes, false) ||
      !BoundedText(def.description, kMaxDescriptionBytes, true) ||
      !ValidDashboardDefaults(def.defaults) || def.widgets.size() > kMaxDashboardWidgets) {
    return base::Fail("dashboard import definition is invalid");
  }
  auto dashboard_id = StorageID(random, "dashboard");
  if (!dashboard_id) return base::Fail(dashboard_id.error());
  out.dashboard_id = std::move(*dashboard_id);

  // Maps a portable ID to an index in out.saved_queries. An index stays valid while that vector
  // grows, where a pointer might not.
  std::map<std::string, size_t> by_portable_id;
  for (const SavedQueryDefinition& q : out.bundle.saved_queries) {
    if (!ValidSlug(q.id) || by_portable_id.contains(q.id)) {
      return base::Fail("dashboard import query identity is invalid or duplicated");
    }
    // The empty ID and revision 0 describe a new query, so an imported query passes the same
    // validation as one saved directly.
    SavedQueryInput check{"", 0, input.organization_id, q.name, q.description, q.query, q.scope,
                          input.actor_user_id, input.max_rows};
    auto ast = ValidateSavedQueryInput(check, now);
    if (!ast) return base::Fail(ast.error());
    auto id = StorageID(random, "query");
    if (!id) return base::Fail(id.error());
    // Read before the push_back, so it is the index that the new element is about to get: 0 for
    // the first query.
    by_portable_id[q.id] = out.saved_queries.size();
    // Braced initializers are evaluated from left to right, so the JSON is made before the AST is
    // moved out.
    out.saved_queries.push_back({q, std::move(*id), ast->ToJson(), std::move(*ast)});
  }

  std::set<std::string> keys;
  // Portable IDs that some widget refers to. As a set it counts a query once, however many widgets
  // share it.
  std::set<std::string> used;
  for (size_t j = 0; j < def.widgets.size(); ++j) {
    const DashboardWidgetDefinition& w = def.widgets[j];
    // Positions must run 0, 1, 2 in array order: with 0, 1, 3 the third widget has j = 2 and is
    // refused. The insert fails for a key that an earlier widget already used.
    if (w.position != static_cast<int64_t>(j) || !keys.insert(w.key).second ||
        !ValidSlug(w.key) || !BoundedText(w.title, kMaxNameBytes, false) ||
        !BoundedText(w.description, kMaxDescriptionBytes, true) || !ValidWidgetSize(w.size)) {
      return base::Fail("dashboard import widget is invalid");
    }
    auto id = StorageID(random, "widget");
    if (!id) return base::Fail(id.error());
    DashboardPanel panel;
    panel.id = std::move(*id);
    panel.key = w.key;
    panel.revision = 1;
    panel.position = w.position;
    panel.title = w.title;
    panel.description = w.description;
    panel.visualization = w.visualization;
    panel.size = w.size;
    panel.query_kind = w.query.kind;
    panel.inherit_filters = w.inherit_filters;
    constexpr const char* kMismatch = "dashboard import presentation does not match query";
    if (w.query.kind == "local") {
      // The trimmed text is both parsed and stored, so the AST belongs to exactly the text that is
      // kept.
      panel.query = std::string(base::TrimSpace(w.query.text));
      auto ast = query::Parse(panel.query, input.max_rows);
      if (!ast || !PresentationCompatible(w.visualization, *ast)) return base::Fail(kMismatch);
      panel.ast = std::move(*ast);
    } else if (w.query.kind == "shared") {
      auto found = by_portable_id.find(w.query.saved_query);
      if (found == by_portable_id.end()) return base::Fail(kMismatch);
      // The reference is good for the whole loop body, as saved_queries receives no more elements
      // once the widgets are processed.
      const PreparedDashboardImport::Query& q = out.saved_queries[found->second];
      if (!PresentationCompatible(w.visualization, q.ast)) return base::Fail(kMismatch);
      // The widget now points to the new storage ID; the portable ID has no meaning outside the
      // bundle.
      panel.saved_query_id = q.id;
      used.insert(w.query.saved_query);
    } else {
      return base::Fail(kMismatch);
    }
    out.widgets.push_back(std::move(panel));
  }
  // Each used ID was found among the bundle's queries, so equal sizes mean that every query is
  // referenced. Three queries with widgets for only two of them are refused.
  if (used.size() != out.saved_queries.size()) {
    return base::Fail("dashboard import contains an unreferenced saved query");
  }
  return out;
}

// Reads the dashboard and the saved queries behind it under one hold of the control lock, and
// replaces storage IDs by portable ones derived from the query names. Organization and storage IDs
// of the queries are thus not part of their definitions.
base::Result<DashboardExport> Store::ExportDashboard(const base::Context& ctx,
                                                     std::string_view organization_id,
                                                     std::string_view slug) {
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto d = records::ReadDashboard(ctx, control_, organization_id, slug);
  if (!d) return base::Fail(d.error());
  DashboardExport out;
  out.version = 2;
  out.dashboard = {d->slug, d->name, d->description, d->defaults, {}, {}};
  std::map<std::string, std::string> portable;  // saved query ID -> portable ID
  std::set<std::string> taken;
  for (const DashboardPanel& w : d->panels) {
    DashboardWidgetDefinition def{w.key,  w.position,        w.title, w.description,
                                  w.visualization, w.size, w.inherit_filters, {}};
    if (w.query_kind == "shared") {
      auto found = portable.find(w.saved_query_id);
      // A query is read and added on its first use; later widgets that share it reuse the portable
      // ID.
      if (found == portable.end()) {
        auto q = records::ReadSavedQuery(ctx, control_, organization_id, w.saved_query_id);
        if (!q) return base::Fail(q.error());
        std::string id = PortableQueryID(q->name, taken);
        taken.insert(id);
        found = portable.emplace(w.saved_query_id, id).first;
        out.saved_queries.push_back({id, q->name, q->description, q->query, q->scope});
      }
      def.query = {"shared", "", found->second};
    } else {
      def.query = {"local", w.query, ""};
    }
    out.dashboard.widgets.push_back(std::move(def));
  }
  // Must come before the renumbering below, which takes the order from the array. The stable sort
  // keeps widgets with equal positions in the order they were read.
  std::stable_sort(out.dashboard.widgets.begin(), out.dashboard.widgets.end(),
                   [](const auto& a, const auto& b) { return a.position < b.position; });
  // Positions are written densely in their order: a dashboard migrated from
  // the older schema may keep gaps (0, 1, 2, 9), which an import refuses.
  for (size_t i = 0; i < out.dashboard.widgets.size(); ++i) {
    out.dashboard.widgets[i].position = static_cast<int64_t>(i);
  }
  // Widgets refer to queries by ID and not by index, so sorting the list here breaks no reference.
  std::sort(out.saved_queries.begin(), out.saved_queries.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// Prepares everything first, then writes the queries, the dashboard and its widgets in one
// transaction, so the import becomes visible as a whole at the commit. Each import gets new
// storage IDs.
base::Result<Dashboard> Store::ImportDashboard(const base::Context& ctx,
                                               const DashboardImportInput& input,
                                               base::Time now) {
  auto prepared = PrepareDashboardImport(*random_, input, now);
  if (!prepared) return base::Fail(prepared.error());
  const DashboardDefinition& def = prepared->bundle.dashboard;
  const std::string& actor = input.actor_user_id;
  const std::string& org = input.organization_id;
  // The same time is stored for every row of the import.
  std::string now_text = StorageTime(now);
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return base::Fail("begin dashboard import");
  // Saved queries go in first because the shared widgets inserted below carry their IDs.
  for (const PreparedDashboardImport::Query& q : prepared->saved_queries) {
    const SavedQueryDefinition& d = q.definition;
    // Stores the trimmed query text together with the AST JSON made during preparation; nothing is
    // parsed again under the lock.
    if (!records::InsertSavedQuery(ctx, control_,
                                   {org, q.id, d.name, d.description, base::TrimSpace(d.query),
                                    q.ast_json, d.scope, actor, now_text})) {
      return base::Fail("import saved query");
    }
  }
  // The dashboard row precedes its widgets, which are inserted with its ID.
  if (auto s = records::InsertDashboard(ctx, control_, org, prepared->dashboard_id, def.slug,
                                        def.name, def.description, def.defaults, actor,
                                        now_text, "import dashboard");
      !s) {
    return base::Fail(s.error());
  }
  for (const DashboardPanel& w : prepared->widgets) {
    if (auto s = records::InsertDashboardWidget(ctx, control_, org, prepared->dashboard_id, actor,
                                                w, now_text);
        !s) {
      return base::Fail(s.error());
    }
  }
  if (!tx->Commit()) return base::Fail("commit dashboard import");
  // Reads the stored dashboard back while the lock is still held. The commit is done by then, so
  // an error from this read does not mean that the import was undone.
  return records::ReadDashboard(ctx, control_, org, def.slug);
}

}  // namespace skelmir::storage
