// The dashboard store: dashboards and their widgets in the control
// database, every write one transaction guarded by a revision.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite_args.h"
#include "base/text.h"
#include "model/identifier.h"
#include "query/parse.h"
#include "storage/dashboard_model.h"
#include "storage/record_helpers.h"
#include "storage/record_store.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

// Counts the unsuffixed slug as the first candidate, so the last one tried ends in "-10000".
constexpr int kMaxSlugCandidates = 10000;

// Fills in what a widget of a SaveDashboard list may leave empty.
void NormalizeWidget(size_t index, std::set<std::string>& keys, DashboardPanel& w) {
  // The old name has to be replaced before the widget is checked, because PresentationCompatible
  // does not know "timeseries".
  if (w.visualization == "timeseries") w.visualization = "line";
  if (w.size.empty()) w.size = "full";
  // A widget that names a saved query but no kind is taken as shared. With neither, the kind stays
  // empty and ValidatePanel refuses the widget.
  if (w.query_kind.empty() && !w.saved_query_id.empty()) w.query_kind = "shared";
  if (w.revision == 0) w.revision = 1;
  if (w.key.empty()) {
    std::string slug = DashboardSlug(w.title);
    std::string key = slug;
    // Each suffix is added to the original slug, not to the previous try. Three widgets titled
    // "CPU load" without keys get "cpu-load", "cpu-load-2" and "cpu-load-3".
    for (int n = 2; keys.contains(key); ++n) key = SuffixedSlug(slug, n);
    w.key = key;
  }
  // The place in the list decides the layout; a position set by the caller is overwritten. This
  // gives 0, 1, 2 and so on without gaps or duplicates.
  w.position = static_cast<int64_t>(index);
  // Keys given by the caller are recorded too, so a key generated for a later widget avoids them.
  keys.insert(w.key);
}

// Checks a widget of a SaveDashboard list against its query: a shared one
// against its saved query, a local one by parsing its text.
base::Status PrepareDashboardWidget(const base::Context& ctx, base::SqliteDb& db,
                                    std::string_view organization_id, int64_t max_rows,
                                    DashboardPanel& w) {
  // Reads the saved query through `db`, so the caller must already hold the control lock, as
  // SaveDashboard does.
  if (w.query_kind == "shared") {
    auto saved = records::ReadSavedQuery(ctx, db, organization_id, w.saved_query_id);
    // A saved query that cannot be read and one that does not suit the visualization give the same
    // message.
    if (!saved || !PresentationCompatible(w.visualization, saved->ast)) {
      return base::Fail("dashboard presentation does not match query");
    }
    // ValidatePanel refuses a shared widget that has query text, so text sent along with the saved
    // query's ID is dropped here instead of failing the save.
    w.query.clear();
    w.ast = query::AST{};
  } else {
    // Any tree the caller put in the widget is ignored and replaced by the one parsed from the
    // text. A kind other than "shared" or "local" also comes this way and is refused by
    // ValidatePanel below.
    auto ast = query::Parse(base::TrimSpace(w.query), max_rows == 0 ? kMaxRowCap : max_rows);
    if (!ast || !PresentationCompatible(w.visualization, *ast)) {
      return base::Fail("dashboard presentation does not match query");
    }
    w.ast = std::move(*ast);
  }
  // This check comes last because it looks at the tree set above, and at the ID, key, size,
  // revision and position that SaveDashboard fills in beforehand.
  return ValidatePanel(w);
}

}  // namespace

namespace records {

// Opens no transaction of its own: SaveDashboard calls it between begin and commit, so a failure
// on one widget keeps the whole save from being committed. The revision and position are stored as
// they stand in `w`, and the actor and time are written as both creation and update.
base::Status InsertDashboardWidget(const base::Context& ctx, base::SqliteDb& db,
                                   std::string_view organization_id,
                                   std::string_view dashboard_id, std::string_view actor,
                                   const DashboardPanel& w, const std::string& now_text) {
  bool shared = w.query_kind == "shared";
  std::string ast_json;
  if (!shared) {
    auto encoded = EncodeWidgetAST(w.ast);
    if (!encoded) return base::Fail("encode dashboard query AST");
    ast_json = std::move(*encoded);
  }
  // The text is stored trimmed. DecodeWidgetAST trims again before parsing, so both sides see the
  // same query.
  std::string text = shared ? "" : std::string(base::TrimSpace(w.query));
  auto st = db.PrepareCached(
      "INSERT INTO dashboard_widgets(organization_id,dashboard_id,id,portable_key,revision,"
      "position,title,description,visualization,size,query_kind,query_text,ast_json,"
      "saved_query_id,inherit_filters,created_by,updated_by,created_at,updated_at) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // The saved query's slot, number 14, is first bound to NULL and then overwritten for a shared
  // widget, so a local one stores NULL and not an empty string. The order matters: binding the ID
  // before the full list would let the NULL replace it. The number has to follow if columns are
  // added in front of it.
  if (!st ||
      !base::BindArgs(**st, {organization_id, dashboard_id, w.id, w.key, w.revision, w.position,
                             w.title, w.description, w.visualization, w.size, w.query_kind,
                             text, ast_json, base::SqlNull(), int64_t{w.inherit_filters ? 1 : 0},
                             actor, actor, now_text, now_text}) ||
      (shared && !(*st)->BindText(14, w.saved_query_id)) || !(*st)->Run(ctx)) {
    return base::Fail("store dashboard widget");
  }
  return base::Ok();
}

// Writes the dashboard row alone, with version 2, the one ValidateDashboard accepts, and revision
// 1, the value a first update must expect. The caller supplies the transaction and, in `failure`,
// the message for errors other than a conflict.
base::Status InsertDashboard(const base::Context& ctx, base::SqliteDb& db,
                             std::string_view organization_id, std::string_view id,
                             std::string_view slug, std::string_view name,
                             std::string_view description, const DashboardDefaults& d,
                             std::string_view actor, std::string_view now_text,
                             const char* failure) {
  auto st = db.PrepareCached(
      "INSERT INTO dashboards(organization_id,id,version,revision,slug,name,description,"
      "default_window,default_project_id,default_environment_id,default_service_id,"
      "default_source_id,default_host_name,created_by,updated_by,created_at,updated_at) "
      "VALUES(?,?,2,1,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st || !base::BindArgs(**st, {organization_id, id, slug, name, description, d.window,
                                    d.project_id, d.environment_id, d.service_id, d.source_id,
                                    d.host_name, actor, actor, now_text, now_text})) {
    return base::Fail(failure);
  }
  if (auto s = (*st)->Run(ctx); !s) {
    // A unique violation is passed on as the shared slug conflict object, which callers recognise
    // by identity; a new error with the same text would not match.
    return base::Fail(IsUniqueViolation(s.error()) ? ErrDashboardSlugConflict
                                                   : base::Error::New(failure));
  }
  return base::Ok();
}

// Reads the dashboard row, then its widgets, and puts both through the same validators as new
// data. One bad row makes the whole dashboard fail, so callers get a complete, valid record or an
// error. The caller must hold the control lock.
base::Result<Dashboard> ReadDashboard(const base::Context& ctx, base::SqliteDb& db,
                                      std::string_view organization_id, std::string_view slug) {
  if (!model::ValidID(organization_id) || !ValidSlug(slug)) {
    return base::Fail("dashboard identity is invalid");
  }
  Dashboard d;
  d.organization_id = std::string(organization_id);
  d.slug = std::string(slug);
  {
    auto st = db.PrepareCached(
        "SELECT id,version,revision,name,description,default_window,default_project_id,"
        "default_environment_id,default_service_id,default_source_id,default_host_name,"
        "created_by,updated_by,created_at,updated_at FROM dashboards WHERE organization_id=? AND "
        "slug=?");
    if (!st || !base::BindArgs(**st, {organization_id, slug})) return base::Fail("read dashboard");
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail("read dashboard");
    // A step that succeeds without a row means that the organization has no dashboard with this
    // slug; a failed step is reported separately above.
    if (!*row) return base::Fail("dashboard not found");
    const base::Statement& s = **st;
    d.id = s.ColumnText(0);
    d.version = s.ColumnInt64(1);
    d.revision = s.ColumnInt64(2);
    d.name = s.ColumnText(3);
    d.description = s.ColumnText(4);
    // Filled by position, so columns 5 to 10 must stay in the order of the fields of
    // DashboardDefaults: window, project, environment, service, source, host name.
    d.defaults = {s.ColumnText(5), s.ColumnText(6), s.ColumnText(7),
                  s.ColumnText(8), s.ColumnText(9), s.ColumnText(10)};
    d.created_by = s.ColumnText(11);
    d.updated_by = s.ColumnText(12);
    auto created = ParseStorageTime(s.ColumnText(13));
    if (!created) return base::Fail("stored dashboard created time is invalid");
    auto updated = ParseStorageTime(s.ColumnText(14));
    // Equal times are fine: InsertDashboard writes the same text into both columns.
    if (!updated || updated->Before(*created)) {
      return base::Fail("stored dashboard updated time is invalid");
    }
    d.created_at = *created;
    d.updated_at = *updated;
  }
  // The order by position and then ID is the one the Dashboard record promises for its panels.
  auto st = db.PrepareCached(
      "SELECT id,portable_key,revision,position,title,description,visualization,size,"
      "query_kind,query_text,ast_json,saved_query_id,inherit_filters FROM dashboard_widgets "
      "WHERE organization_id=? AND dashboard_id=? ORDER BY position,id");
  if (!st || !base::BindArgs(**st, {organization_id, d.id})) {
    return base::Fail("read dashboard widgets");
  }
  while (true) {
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail("stored dashboard is invalid");
    if (!*row) break;
    const base::Statement& s = **st;
    DashboardPanel w;
    w.id = s.ColumnText(0);
    w.key = s.ColumnText(1);
    w.revision = s.ColumnInt64(2);
    w.position = s.ColumnInt64(3);
    w.title = s.ColumnText(4);
    w.description = s.ColumnText(5);
    w.visualization = s.ColumnText(6);
    w.size = s.ColumnText(7);
    w.query_kind = s.ColumnText(8);
    w.query = s.ColumnText(9);
    std::string ast_json = s.ColumnText(10);
    w.saved_query_id = s.ColumnText(11);
    w.inherit_filters = s.ColumnInt64(12) == 1;
    // The highest row cap is used because a read has no cap of its own; DecodeWidgetAST deals with
    // widgets saved under a lower one. A shared widget keeps an empty tree, and its saved query is
    // not read here, so a change to that query cannot make the dashboard unreadable.
    if (w.query_kind == "local") {
      auto ast = DecodeWidgetAST(w.query, ast_json, kMaxRowCap);
      if (!ast) return base::Fail("stored dashboard query is invalid");
      w.ast = std::move(*ast);
    }
    if (!ValidatePanel(w)) return base::Fail("stored dashboard widget is invalid");
    d.panels.push_back(std::move(w));
  }
  // Duplicate positions and keys show up only when all the widgets are together, so this check
  // follows the loop although each widget has already been validated.
  if (!ValidateDashboard(d)) return base::Fail("stored dashboard is invalid");
  return d;
}

}  // namespace records

// Tries the slug itself, then "-2", "-3" and so on, and returns the first that the organization
// does not use. Nothing is reserved: the lock ends with the call, so another save may take the
// slug first, and SaveDashboard then answers with the slug conflict.
base::Result<std::string> Store::SuggestDashboardSlug(const base::Context& ctx,
                                                      std::string_view organization_id,
                                                      std::string_view slug) {
  if (!model::ValidID(organization_id) || !ValidSlug(slug)) {
    return base::Fail("dashboard slug request is invalid");
  }
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto st = control_.PrepareCached("SELECT 1 FROM dashboards WHERE organization_id=? AND slug=?");
  if (!st) return base::Fail("check dashboard slug");
  for (int n = 1; n <= kMaxSlugCandidates; ++n) {
    // If "cpu" and "cpu-2" are taken, the third pass tries "cpu-3". A request for "new" skips its
    // first candidate and goes on with "new-2".
    std::string candidate = n == 1 ? std::string(slug) : SuffixedSlug(slug, n);
    // "new" and "import" name pages of their own.
    if (candidate == "new" || candidate == "import") continue;
    (*st)->Reset();
    // One statement serves all candidates. SQLite refuses new values on a statement that has been
    // stepped and not reset, hence the reset before this line.
    if (!base::BindArgs(**st, {organization_id, candidate})) return base::Fail("check dashboard slug");
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail("check dashboard slug");
    // No row means that the candidate is free.
    if (!*row) return candidate;
  }
  return base::Fail("dashboard slug space exhausted");
}

// Creates or replaces a dashboard in stages: check the input, complete and check the widgets,
// write everything in one transaction, then read the result back. The widgets are dealt with
// before the transaction starts, so a bad one is refused before anything has been written.
base::Result<Dashboard> Store::SaveDashboard(const base::Context& ctx,
                                             const DashboardInput& submitted, base::Time now) {
  // A copy is needed because the default window, the IDs and the widgets' missing fields are
  // filled in below.
  DashboardInput input = submitted;
  // The default is stored as text, so the saved row says "1h" instead of relying on readers to
  // interpret an empty window.
  if (input.defaults.window.empty()) input.defaults.window = "1h";
  if (auto s = ValidateDashboardInput(input, now); !s) return base::Fail(s.error());
  bool create = input.expected_revision == 0 && input.id.empty();
  // Revision 0 with an ID is refused, as is a positive revision without a valid ID. Revision 0
  // without an ID creates a dashboard; revision 3 with an ID updates it if it is still at revision
  // 3.
  if ((input.expected_revision == 0 && !input.id.empty()) ||
      (input.expected_revision > 0 && !model::ValidID(input.id))) {
    return base::Fail("dashboard revision input is invalid");
  }
  if (input.id.empty()) {
    auto id = StorageID(*random_, "dashboard");
    if (!id) return base::Fail(id.error());
    input.id = std::move(*id);
  }
  // Held until the function returns, so the saved queries checked below, the write and the final
  // read all happen under one lock.
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  if (input.panels) {
    std::set<std::string> keys;
    for (size_t i = 0; i < input.panels->size(); ++i) {
      DashboardPanel& w = (*input.panels)[i];
      // This must come before PrepareDashboardWidget, which chooses its branch by the query kind
      // set here. The ID is filled in before that call too, because ValidatePanel requires one.
      NormalizeWidget(i, keys, w);
      if (w.id.empty()) {
        auto id = StorageID(*random_, "widget");
        if (!id) return base::Fail(id.error());
        w.id = std::move(*id);
      }
      if (auto s = PrepareDashboardWidget(ctx, control_, input.organization_id, input.max_rows, w);
          !s) {
        return base::Fail(s.error());
      }
    }
  }
  // One text for all rows, so the dashboard and the widgets written with it carry exactly the same
  // time.
  std::string now_text = StorageTime(now);
  const DashboardDefaults& d = input.defaults;
  // An immediate transaction takes SQLite's write lock at once, so the statements below do not
  // have to upgrade from a read lock halfway through.
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return base::Fail("begin dashboard update");
  if (create) {
    if (auto s = records::InsertDashboard(ctx, control_, input.organization_id, input.id,
                                          input.slug, input.name, input.description, d,
                                          input.actor_user_id, now_text, "create dashboard");
        !s) {
      return base::Fail(s.error());
    }
  } else {
    // The revision in the WHERE clause is the guard against lost updates. If two callers both
    // loaded revision 4, the first save makes it 5 and the second finds no row with 4.
    auto st = control_.PrepareCached(
        "UPDATE dashboards SET revision=revision+1,slug=?,name=?,description=?,default_window=?,"
        "default_project_id=?,default_environment_id=?,default_service_id=?,"
        "default_source_id=?,default_host_name=?,updated_by=?,updated_at=? "
        "WHERE organization_id=? AND id=? AND revision=?");
    if (!st || !base::BindArgs(**st, {input.slug, input.name, input.description, d.window,
                                      d.project_id, d.environment_id, d.service_id, d.source_id,
                                      d.host_name, input.actor_user_id, now_text,
                                      input.organization_id, input.id,
                                      input.expected_revision})) {
      return base::Fail("update dashboard");
    }
    if (auto s = (*st)->Run(ctx); !s) {
      // On an update too, a unique violation is reported as the slug being in use.
      return base::Fail(IsUniqueViolation(s.error()) ? ErrDashboardSlugConflict
                                                   : base::Error::New("update dashboard"));
    }
    // No changed row means that the revision has moved on or that the organization has no such
    // dashboard; both give the revision conflict. The test has to follow the update directly,
    // because Changes() speaks of the last statement.
    if (control_.Changes() != 1) return base::Fail(ErrDashboardRevisionConflict);
    // The old widgets are deleted only after the revision matched. Without a list in the input
    // they stay as they are, and the insert loop below is skipped as well.
    if (input.panels) {
      auto del = control_.PrepareCached(
          "DELETE FROM dashboard_widgets WHERE organization_id=? AND dashboard_id=?");
      if (!del || !base::BindArgs(**del, {input.organization_id, input.id}) ||
          !(*del)->Run(ctx)) {
        return base::Fail("replace dashboard widgets");
      }
    }
  }
  if (input.panels) {
    for (const DashboardPanel& w : *input.panels) {
      if (auto s = records::InsertDashboardWidget(ctx, control_, input.organization_id, input.id,
                                                  input.actor_user_id, w, now_text);
          !s) {
        return base::Fail(s.error());
      }
    }
  }
  if (!tx->Commit()) return base::Fail("commit dashboard update");
  // Reads by the submitted slug, which is the new one if the update renamed the dashboard. The
  // commit has already happened, so an error from here does not undo the save.
  return records::ReadDashboard(ctx, control_, input.organization_id, input.slug);
}

// Adds the lock to ReadDashboard, which checks the identifiers itself and therefore needs no check
// here.
base::Result<Dashboard> Store::Dashboard(const base::Context& ctx,
                                         std::string_view organization_id,
                                         std::string_view slug) {
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  return records::ReadDashboard(ctx, control_, organization_id, slug);
}

// Returns full dashboards ordered by name, then slug. An organization without any gets an empty
// list, but a single dashboard that fails validation fails the whole call.
base::Result<std::vector<Dashboard>> Store::Dashboards(const base::Context& ctx,
                                                       std::string_view organization_id) {
  if (!model::ValidID(organization_id)) return base::Fail("invalid organization identifier");
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  // The slugs are collected first so that the listing has been stepped to its end before
  // ReadDashboard runs its own statements on the same connection.
  std::vector<std::string> slugs;
  {
    auto st = control_.PrepareCached(
        "SELECT slug FROM dashboards WHERE organization_id=? ORDER BY name,slug");
    if (!st || !(*st)->BindText(1, organization_id)) return base::Fail("list dashboards");
    while (true) {
      auto row = (*st)->Step(ctx);
      if (!row) return base::Fail("list dashboards");
      if (!*row) break;
      slugs.push_back((*st)->ColumnText(0));
    }
  }
  // The type needs its namespace here: inside a member of Store, plain Dashboard names the method.
  std::vector<storage::Dashboard> out;
  out.reserve(slugs.size());
  for (const std::string& slug : slugs) {
    auto d = records::ReadDashboard(ctx, control_, organization_id, slug);
    if (!d) return base::Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// Resolves what a widget runs at this moment. A local widget already carries its query, so it is
// answered without the lock or the database.
base::Result<EffectiveQuery> Store::EffectiveDashboardQuery(const base::Context& ctx,
                                                            std::string_view organization_id,
                                                            const DashboardPanel& widget) {
  if (widget.query_kind == "local") return EffectiveQuery{widget.query, widget.ast, {}};
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto saved = records::ReadSavedQuery(ctx, control_, organization_id, widget.saved_query_id);
  // The presentation is compared again because the saved query is read afresh and need not be the
  // same as when the widget was saved.
  if (!saved || !PresentationCompatible(widget.visualization, saved->ast)) {
    return base::Fail("dashboard query unavailable");
  }
  return EffectiveQuery{saved->query, saved->ast, saved->scope};
}

// Adds or updates one widget and can turn its query into a new saved query on the way. The input
// is checked before the lock is taken; the rest, up to reading the widget back, runs under it.
base::Result<DashboardPanel> Store::SaveDashboardWidget(const base::Context& ctx,
                                                        const DashboardWidgetInput& input,
                                                        base::Time now) {
  auto ast = ValidateWidgetInput(input, now);
  if (!ast) return base::Fail(ast.error());
  bool shared = input.query_kind == "shared";
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  std::string ast_json;
  if (shared) {
    // ValidateWidgetInput returned an empty tree for a shared widget, so the comparison with the
    // visualization that it makes for local ones is made here on the saved tree.
    auto saved = records::ReadSavedQuery(ctx, control_, input.organization_id,
                                         input.saved_query_id);
    if (!saved || !PresentationCompatible(input.visualization, saved->ast)) {
      return base::Fail("dashboard presentation does not match query");
    }
  } else {
    auto encoded = EncodeWidgetAST(*ast);
    if (!encoded) return base::Fail(encoded.error());
    ast_json = std::move(*encoded);
  }
  std::string now_text = StorageTime(now);
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return base::Fail("begin dashboard widget update");
  // Looking up the slug shows that the dashboard exists in this organization, and ReadDashboard
  // needs it at the end, since it finds dashboards by slug and not by ID.
  std::string slug;
  {
    auto st = control_.PrepareCached("SELECT slug FROM dashboards WHERE organization_id=? AND id=?");
    if (!st || !base::BindArgs(**st, {input.organization_id, input.dashboard_id})) {
      return base::Fail("dashboard not found");
    }
    auto row = (*st)->Step(ctx);
    if (!row || !*row) return base::Fail("dashboard not found");
    slug = (*st)->ColumnText(0);
  }
  // These start as the input describes the widget; creating a shared query below rewrites them.
  // The writes further down use these values and not the input's.
  std::string kind = input.query_kind;
  std::string saved_query_id = shared ? input.saved_query_id : "";
  std::string text = shared ? "" : std::string(base::TrimSpace(input.query));
  // ValidateWidgetInput lets this flag through only for a local query, so the text and the encoded
  // tree are both filled in. The saved query is inserted in the widget's transaction, so neither
  // is committed without the other.
  if (input.create_shared_query) {
    auto id = StorageID(*random_, "query");
    if (!id) return base::Fail(id.error());
    if (!records::InsertSavedQuery(ctx, control_,
                                   {input.organization_id, *id, input.shared_query_name,
                                    input.description, text, ast_json, {},
                                    input.actor_user_id, now_text})) {
      return base::Fail("create shared query for dashboard widget");
    }
    // From here on the widget is an ordinary shared one: it points to the new query and keeps
    // neither text nor tree, as ValidatePanel demands.
    kind = "shared";
    saved_query_id = std::move(*id);
    text.clear();
    ast_json.clear();
  }
  std::string widget_id = input.id;
  base::Status written = base::Ok();
  if (!widget_id.empty()) {
    // These two are checked here because they matter for an update alone; when a widget is added,
    // the expected revision is ignored.
    if (!model::ValidID(widget_id) || input.expected_revision < 1) {
      return base::Fail("dashboard widget revision is invalid");
    }
    // The position and the creation columns are not in the list, so an edit leaves the widget
    // where it is.
    auto st = control_.PrepareCached(
        "UPDATE dashboard_widgets SET portable_key=?,revision=revision+1,title=?,description=?,"
        "visualization=?,size=?,query_kind=?,query_text=?,ast_json=?,saved_query_id=?,"
        "inherit_filters=?,updated_by=?,updated_at=? "
        "WHERE organization_id=? AND dashboard_id=? AND id=? AND revision=?");
    if (!st) return base::Fail("save dashboard widget");
    // The saved query's slot, 9 in this statement, starts as NULL and is bound again only if there
    // is an ID, as in InsertDashboardWidget. In the insert below the same slot is number 13.
    if (!base::BindArgs(**st, {input.key, input.title, input.description, input.visualization,
                               input.size, kind, text, ast_json, base::SqlNull(),
                               int64_t{input.inherit_filters ? 1 : 0}, input.actor_user_id,
                               now_text, input.organization_id, input.dashboard_id, widget_id,
                               input.expected_revision}) ||
        (!saved_query_id.empty() && !(*st)->BindText(9, saved_query_id))) {
      return base::Fail("save dashboard widget");
    }
    written = (*st)->Run(ctx);
    // Changes() is consulted only after a successful run; a failed one falls through to the common
    // error handling below. No changed row means a missing widget or another revision.
    if (written && control_.Changes() != 1) return base::Fail(ErrDashboardWidgetRevisionConflict);
  } else {
    int64_t position = 0;
    {
      // One query gives both the number of widgets and the next free position. With positions 0, 1
      // and 2 it returns 3 and 3; with no widgets MAX is NULL and COALESCE makes the position 0.
      auto st = control_.PrepareCached(
          "SELECT COUNT(*),COALESCE(MAX(position)+1,0) FROM dashboard_widgets WHERE "
          "organization_id=? AND dashboard_id=?");
      if (!st || !base::BindArgs(**st, {input.organization_id, input.dashboard_id})) {
        return base::Fail("dashboard widget limit reached");
      }
      auto row = (*st)->Step(ctx);
      // With 16 widgets stored another is refused, so the dashboard stays within what
      // ValidateDashboard accepts when it is read back.
      if (!row || !*row ||
          (*st)->ColumnInt64(0) >= static_cast<int64_t>(kMaxDashboardWidgets)) {
        return base::Fail("dashboard widget limit reached");
      }
      position = (*st)->ColumnInt64(1);
    }
    auto id = StorageID(*random_, "widget");
    if (!id) return base::Fail(id.error());
    widget_id = std::move(*id);
    auto st = control_.PrepareCached(
        "INSERT INTO dashboard_widgets(organization_id,dashboard_id,id,portable_key,revision,"
        "position,title,description,visualization,size,query_kind,query_text,ast_json,"
        "saved_query_id,inherit_filters,created_by,updated_by,created_at,updated_at) "
        "VALUES(?,?,?,?,1,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!st) return base::Fail("save dashboard widget");
    if (!base::BindArgs(**st, {input.organization_id, input.dashboard_id, widget_id, input.key,
                               position, input.title, input.description, input.visualization,
                               input.size, kind, text, ast_json, base::SqlNull(),
                               int64_t{input.inherit_filters ? 1 : 0}, input.actor_user_id,
                               input.actor_user_id, now_text, now_text}) ||
        (!saved_query_id.empty() && !(*st)->BindText(13, saved_query_id))) {
      return base::Fail("save dashboard widget");
    }
    written = (*st)->Run(ctx);
  }
  // Shared by both branches: a unique violation from the insert or the update is reported as a key
  // already in use.
  if (!written) {
    return base::Fail(IsUniqueViolation(written.error()) ? "dashboard widget key already exists"
                                                       : "save dashboard widget");
  }
  if (!tx->Commit()) return base::Fail("commit dashboard widget");
  auto d = records::ReadDashboard(ctx, control_, input.organization_id, slug);
  if (!d) return base::Fail(d.error());
  // The widget is taken from the dashboard as stored, so the caller receives its new revision and
  // position and knows that the whole record still validates.
  for (DashboardPanel& w : d->panels) {
    if (w.id == widget_id) return std::move(w);
  }
  return base::Fail("saved dashboard widget unavailable");
}

// Deletes one widget, closes the gap it leaves and raises the dashboard's revision, all in one
// transaction. The expected revision is the widget's, not the dashboard's.
base::Status Store::RemoveDashboardWidget(const base::Context& ctx,
                                          std::string_view organization_id,
                                          std::string_view dashboard_id,
                                          std::string_view widget_id, int64_t expected_revision,
                                          std::string_view actor_user_id, base::Time now) {
  if (!model::ValidID(organization_id) || !model::ValidID(dashboard_id) ||
      !model::ValidID(widget_id) || !model::ValidID(actor_user_id) || expected_revision < 1 ||
      now.IsZero()) {
    return base::Fail("dashboard widget removal is invalid");
  }
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return base::Fail("begin dashboard widget removal");
  {
    auto st = control_.PrepareCached(
        "DELETE FROM dashboard_widgets WHERE organization_id=? AND dashboard_id=? AND id=? AND "
        "revision=?");
    if (!st ||
        !base::BindArgs(**st, {organization_id, dashboard_id, widget_id, expected_revision}) ||
        !(*st)->Run(ctx)) {
      return base::Fail("remove dashboard widget");
    }
    // A missing widget and one changed since the caller loaded it both end here, before any other
    // widget is moved.
    if (control_.Changes() != 1) return base::Fail(ErrDashboardWidgetRevisionConflict);
  }
  // Compacting keeps each widget at or below its old position, so moving
  // them one by one in ascending order of position never puts two widgets
  // on one position, whatever order the rows are stored in.
  {
    // The IDs are read to the end before the first move, so the updates do not change rows that
    // the query is still walking through.
    std::vector<std::string> ids;
    auto st = control_.PrepareCached(
        "SELECT id FROM dashboard_widgets WHERE organization_id=? AND dashboard_id=? "
        "ORDER BY position,id");
    if (!st || !base::BindArgs(**st, {organization_id, dashboard_id})) {
      return base::Fail("compact dashboard layout");
    }
    while (true) {
      auto row = (*st)->Step(ctx);
      if (!row) return base::Fail("compact dashboard layout");
      if (!*row) break;
      ids.push_back((*st)->ColumnText(0));
    }
    auto move = control_.PrepareCached(
        "UPDATE dashboard_widgets SET position=? WHERE organization_id=? AND dashboard_id=? AND "
        "id=?");
    if (!move) return base::Fail("compact dashboard layout");
    // If the widget at 1 was removed from positions 0, 1, 2 and 3, the remaining 0, 2 and 3 become
    // 0, 1 and 2.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!base::BindArgs(**move, {static_cast<int64_t>(i), organization_id, dashboard_id,
                                   ids[i]}) ||
          !(*move)->Run(ctx)) {
        return base::Fail("compact dashboard layout");
      }
    }
  }
  // Raising the revision makes a SaveDashboard or SaveDashboardLayout call fail if it was prepared
  // before the removal, so it cannot bring back the old set of widgets or positions.
  auto st = control_.PrepareCached(
      "UPDATE dashboards SET revision=revision+1,updated_by=?,updated_at=? WHERE "
      "organization_id=? AND id=?");
  if (!st ||
      !base::BindArgs(**st, {actor_user_id, StorageTime(now), organization_id, dashboard_id}) ||
      !(*st)->Run(ctx)) {
    return base::Fail("record dashboard widget removal");
  }
  return tx->Commit();
}

// Rearranges and resizes the widgets of a dashboard. The list must name each stored widget exactly
// once; a partial layout is refused. An empty list is accepted for a dashboard without widgets and
// still raises its revision.
base::Status Store::SaveDashboardLayout(const base::Context& ctx,
                                        std::string_view organization_id,
                                        std::string_view dashboard_id, int64_t expected_revision,
                                        const std::vector<DashboardLayoutItem>& items,
                                        std::string_view actor_user_id, base::Time now) {
  if (!model::ValidID(organization_id) || !model::ValidID(dashboard_id) ||
      !model::ValidID(actor_user_id) || expected_revision < 1 ||
      items.size() > kMaxDashboardWidgets || now.IsZero()) {
    return base::Fail("dashboard layout is invalid");
  }
  std::set<std::string> ids;
  std::set<int64_t> positions;
  const auto count = static_cast<int64_t>(items.size());
  for (const DashboardLayoutItem& item : items) {
    // With `count` items, positions from 0 to count - 1 and no duplicates, the positions fill the
    // range without gaps. For three widgets, 2, 0, 1 passes, while 0, 1, 3 and 0, 1, 1 fail.
    if (!model::ValidID(item.id) || item.position < 0 || item.position >= count ||
        !ValidWidgetSize(item.size) || !ids.insert(item.id).second ||
        !positions.insert(item.position).second) {
      return base::Fail("dashboard layout item is invalid");
    }
  }
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return base::Fail("begin dashboard layout update");
  {
    auto st = control_.PrepareCached(
        "SELECT COUNT(*) FROM dashboard_widgets WHERE organization_id=? AND dashboard_id=?");
    if (!st || !base::BindArgs(**st, {organization_id, dashboard_id})) {
      return base::Fail(ErrDashboardRevisionConflict);
    }
    auto row = (*st)->Step(ctx);
    // An equal count rules out widgets left out of the list. Together with the distinct IDs and
    // the check that each update changes a row, it shows that the list and the stored widgets are
    // the same set.
    if (!row || !*row || (*st)->ColumnInt64(0) != count) {
      return base::Fail(ErrDashboardRevisionConflict);
    }
  }
  {
    // Moves all widgets out of the way first. At most 16 items means targets from 0 to 15, below
    // the shifted positions, which start at 32. To swap 0 and 1, the rows go to 32 and 33 and then
    // to 1 and 0, without sharing a position in between.
    auto st = control_.PrepareCached(
        "UPDATE dashboard_widgets SET position=position+32 WHERE organization_id=? AND "
        "dashboard_id=?");
    if (!st || !base::BindArgs(**st, {organization_id, dashboard_id}) || !(*st)->Run(ctx)) {
      return base::Fail("stage dashboard layout");
    }
  }
  auto place = control_.PrepareCached(
      "UPDATE dashboard_widgets SET position=?,size=? WHERE organization_id=? AND "
      "dashboard_id=? AND id=?");
  if (!place) return base::Fail("update dashboard layout item");
  for (const DashboardLayoutItem& item : items) {
    if (!base::BindArgs(**place, {item.position, item.size, organization_id, dashboard_id,
                                  item.id}) ||
        !(*place)->Run(ctx)) {
      return base::Fail("update dashboard layout item");
    }
    // No changed row means that the ID does not belong to this dashboard, for instance because the
    // widget was replaced after the caller loaded the layout.
    if (control_.Changes() != 1) return base::Fail(ErrDashboardRevisionConflict);
  }
  // The dashboard's revision is compared here, after the widgets have been moved. That is early
  // enough because the moves are still uncommitted, and a mismatch returns before the commit.
  auto st = control_.PrepareCached(
      "UPDATE dashboards SET revision=revision+1,updated_by=?,updated_at=? WHERE "
      "organization_id=? AND id=? AND revision=?");
  if (!st || !base::BindArgs(**st, {actor_user_id, StorageTime(now), organization_id,
                                    dashboard_id, expected_revision}) ||
      !(*st)->Run(ctx)) {
    return base::Fail("record dashboard layout");
  }
  // Without this test a stale layout would be committed, since an update that matches no row still
  // counts as a successful run.
  if (control_.Changes() != 1) return base::Fail(ErrDashboardRevisionConflict);
  return tx->Commit();
}

}  // namespace skelmir::storage
