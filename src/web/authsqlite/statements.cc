/*
 * Carries SQL text and positional arguments through to a result on one connection. Run and
 * QueryInt take the same path: fetch the cached statement, bind the arguments, execute, and stop
 * at the first error. They differ at the end, where one reports the connection's change count and
 * the other reads a value from the current row. ReadUserColumns runs nothing and expects a
 * statement already standing on a row.
 */
#include "web/authsqlite/statements.h"

#include "web/authsqlite/rules.h"

namespace skelmir::authsqlite {

base::Status Bind(base::Statement& st, std::initializer_list<Arg> args) {
  // SQL parameters count from 1, while the result columns read below count from 0.
  int index = 1;
  for (const Arg& a : args) {
    base::Status ok;
    switch (a.kind) {
      case Arg::kInt:
        ok = st.BindInt64(index, a.i);
        break;
      case Arg::kText:
        ok = st.BindText(index, a.s);
        break;
      case Arg::kBlob:
        ok = st.BindBlob(index, a.b);
        break;
      case Arg::kNull:
        ok = st.BindNull(index);
        break;
    }
    if (!ok) return ok;
    ++index;
  }
  return base::Ok();
}

base::Result<int64_t> Run(const base::Context& ctx, base::SqliteDb& db, std::string_view sql,
                          std::initializer_list<Arg> args) {
  auto st_cached = db.PrepareCached(sql);
  if (!st_cached) return base::Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, args); !ok) return base::Fail(ok.error());
  if (auto ok = st.Run(ctx); !ok) return base::Fail(ok.error());
  // The count belongs to the connection, so it is read before any other statement can write there.
  return db.Changes();
}

auth::User ReadUserColumns(const base::Statement& st) {
  auth::User u;
  u.id = st.ColumnText(0);
  u.username = st.ColumnText(1);
  u.email = st.ColumnText(2);
  u.display_name = st.ColumnText(3);
  u.status = st.ColumnText(4);
  // Only a stored 1 means true; 0 or 2 reads as false.
  u.password_change_required = st.ColumnInt64(5) == 1;
  u.created_at = FromUnixSeconds(st.ColumnInt64(6));
  u.updated_at = FromUnixSeconds(st.ColumnInt64(7));
  return u;
}

base::Result<int64_t> QueryInt(const base::Context& ctx, base::SqliteDb& db, std::string_view sql,
                               std::initializer_list<Arg> args) {
  auto st_cached = db.PrepareCached(sql);
  if (!st_cached) return base::Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, args); !ok) return base::Fail(ok.error());
  auto row = st.Step(ctx);
  if (!row) return base::Fail(row.error());
  // A successful step may still find no row, so that case gets its own error instead of reading a
  // missing column.
  if (!*row) return base::Fail("authsqlite: query returned no row");
  return st.ColumnInt64(0);
}

}  // namespace skelmir::authsqlite
