// Saved queries: named query texts with their parsed trees.

#include <string>
#include <utility>
#include <vector>

#include "base/sqlite_args.h"
#include "model/identifier.h"
#include "storage/record_helpers.h"
#include "storage/record_store.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

// Keeps named queries in the saved_queries table, with each query's text stored beside the JSON of
// its parsed tree. A save validates its input before it takes the control lock, then inserts or
// updates the row and reads it back under that same lock, so the caller gets the row as stored.
// Single reads and listings share one decoder, which checks the row again and turns a damaged one
// into an error. That decoder reads columns by number, so this list and its indexes 0 to 14 have
// to change together.
constexpr std::string_view kSavedQueryColumns =
    "version,revision,organization_id,id,name,description,query_text,ast_json,project_id,"
    "environment_id,service_id,created_by,updated_by,created_at,updated_at";

// Decodes the current row of a statement selecting kSavedQueryColumns.
base::Result<SavedQuery> DecodeSavedQuery(const base::Statement& st) {
  SavedQuery q;
  q.version = st.ColumnInt64(0);
  q.revision = st.ColumnInt64(1);
  q.organization_id = st.ColumnText(2);
  q.id = st.ColumnText(3);
  q.name = st.ColumnText(4);
  q.description = st.ColumnText(5);
  q.query = st.ColumnText(6);
  // Kept out of q for now: the tree is accepted only once CheckStoredQuery has compared it with
  // the query text.
  std::string ast_json = st.ColumnText(7);
  q.scope = {st.ColumnText(8), st.ColumnText(9), st.ColumnText(10)};
  q.created_by = st.ColumnText(11);
  q.updated_by = st.ColumnText(12);
  // Inserts write version 1 and revision 1, and updates only raise the revision, so lower
  // revisions or other versions did not come from the statements here.
  if (q.version != 1 || q.revision < 1 || !model::ValidID(q.organization_id) ||
      !model::ValidID(q.id) || !model::ValidID(q.created_by) || !model::ValidID(q.updated_by) ||
      !ValidResourceScope(q.scope) || !BoundedText(q.name, kMaxNameBytes, false) ||
      !BoundedText(q.description, kMaxDescriptionBytes, true)) {
    return base::Fail("stored saved query is invalid");
  }
  // Text and tree are checked as a pair, so changing one column alone, such as a new limit in
  // query_text, makes the row unreadable.
  auto ast = CheckStoredQuery(q.query, ast_json);
  if (!ast) return base::Fail(ast.error());
  q.ast = std::move(*ast);
  auto created = ParseStorageTime(st.ColumnText(13));
  if (!created) return base::Fail("stored saved query created time is invalid");
  auto updated = ParseStorageTime(st.ColumnText(14));
  // Equal times pass, which a new row needs because the insert writes the same now_text to both
  // columns.
  if (!updated || updated->Before(*created)) {
    return base::Fail("stored saved query updated time is invalid");
  }
  q.created_at = *created;
  q.updated_at = *updated;
  return q;
}

}  // namespace

namespace records {

// Takes no lock itself; SaveQuery, Store::SavedQuery and RecordSourceAlertTransition call it while
// holding the control lock.
base::Result<SavedQuery> ReadSavedQuery(const base::Context& ctx, base::SqliteDb& db,
                                        std::string_view organization_id, std::string_view id) {
  if (!model::ValidID(organization_id) || !model::ValidID(id)) {
    return base::Fail("saved query identity is invalid");
  }
  // With the organization in the WHERE clause, an id that belongs to another organization looks
  // exactly like one that does not exist.
  auto st = db.PrepareCached("SELECT " + std::string(kSavedQueryColumns) +
                             " FROM saved_queries WHERE organization_id=? AND id=?");
  if (!st || !base::BindArgs(**st, {organization_id, id})) return base::Fail("read saved query");
  auto row = (*st)->Step(ctx);
  // Step answers on two levels: a failed result is a database error, while a false value means
  // there is no row.
  if (!row) return base::Fail("read saved query");
  if (!*row) return base::Fail("saved query not found");
  return DecodeSavedQuery(**st);
}

base::Status InsertSavedQuery(const base::Context& ctx, base::SqliteDb& db,
                              const NewSavedQuery& q) {
  // Version and revision are literals, so the 15 columns take only 13 bound values, in the order
  // of the column names.
  auto st = db.PrepareCached(
      "INSERT INTO saved_queries(organization_id,id,version,revision,name,description,"
      "query_text,ast_json,project_id,environment_id,service_id,created_by,updated_by,"
      "created_at,updated_at) VALUES(?,?,1,1,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st) return base::Fail(st.error());
  if (auto s = base::BindArgs(**st, {q.organization_id, q.id, q.name, q.description,
                                     q.query_text, q.ast_json, q.scope.project_id,
                                     q.scope.environment_id, q.scope.service_id,
                                     q.actor_user_id, q.actor_user_id, q.now_text, q.now_text});
      !s) {
    return s;
  }
  return (*st)->Run(ctx);
}

}  // namespace records

base::Result<SavedQuery> Store::SaveQuery(const base::Context& ctx, const SavedQueryInput& input,
                                          base::Time now) {
  // Validation also parses the text, and the tree it returns is the one stored; the text itself is
  // written as given.
  auto ast = ValidateSavedQueryInput(input, now);
  if (!ast) return base::Fail(ast.error());
  std::string ast_json = ast->ToJson();
  std::string now_text = StorageTime(now);
  std::string id = input.id;
  // An empty id means create, and expected_revision is then ignored. An update needs a revision of
  // at least 1 and a valid id.
  if (id.empty()) {
    auto fresh = StorageID(*random_, "query");
    if (!fresh) return base::Fail(fresh.error());
    id = std::move(*fresh);
  } else if (input.expected_revision < 1 || !model::ValidID(id)) {
    return base::Fail("saved query revision input is invalid");
  }
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  const ResourceScope& scope = input.scope;
  // Tests input.id rather than id, because id has already been filled in for a create.
  if (input.id.empty()) {
    if (!records::InsertSavedQuery(ctx, control_,
                                   {input.organization_id, id, input.name, input.description,
                                    input.query, ast_json, scope, input.actor_user_id,
                                    now_text})) {
      return base::Fail("create saved query");
    }
  } else {
    // The revision test and its increment are one statement, which makes this a compare-and-swap.
    // If two writers both expect revision 1, the first moves the row to 2 and the second matches
    // nothing. The creator and creation time are left out of SET and so survive updates.
    auto st = control_.PrepareCached(
        "UPDATE saved_queries SET revision=revision+1,name=?,description=?,query_text=?,"
        "ast_json=?,project_id=?,environment_id=?,service_id=?,updated_by=?,updated_at=? "
        "WHERE organization_id=? AND id=? AND revision=?");
    if (!st || !base::BindArgs(**st, {input.name, input.description, input.query, ast_json,
                                      scope.project_id, scope.environment_id, scope.service_id,
                                      input.actor_user_id, now_text, input.organization_id, id,
                                      input.expected_revision}) ||
        !(*st)->Run(ctx)) {
      return base::Fail("update saved query");
    }
    // Has to follow the UPDATE directly, since it counts the rows of the latest change. A missing
    // id, another organization's id and a stale revision all end in this same message.
    if (control_.Changes() != 1) return base::Fail("saved query revision conflict");
  }
  return records::ReadSavedQuery(ctx, control_, input.organization_id, id);
}

base::Result<SavedQuery> Store::SavedQuery(const base::Context& ctx,
                                           std::string_view organization_id,
                                           std::string_view id) {
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  return records::ReadSavedQuery(ctx, control_, organization_id, id);
}

base::Result<std::vector<SavedQuery>> Store::SavedQueries(const base::Context& ctx,
                                                          std::string_view organization_id) {
  if (!model::ValidID(organization_id)) return base::Fail("invalid organization identifier");
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto st = control_.PrepareCached("SELECT " + std::string(kSavedQueryColumns) +
                                   " FROM saved_queries WHERE organization_id=? ORDER BY name,id");
  if (!st || !(*st)->BindText(1, organization_id)) return base::Fail("list saved queries");
  // The type needs its namespace here because inside a Store member the plain name finds the
  // method Store::SavedQuery.
  std::vector<storage::SavedQuery> out;
  while (true) {
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail("list saved queries");
    if (!*row) break;
    auto q = DecodeSavedQuery(**st);
    // One row that fails decoding fails the whole listing, so a caller never gets a list with rows
    // silently left out.
    if (!q) return base::Fail(q.error());
    out.push_back(std::move(*q));
  }
  return out;
}

}  // namespace skelmir::storage
