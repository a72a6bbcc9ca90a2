// Small helpers for running one SQL statement with positional arguments on a
// connection of the identity store (inside or outside a transaction).
//
//   auto changed = Run(ctx, db, "DELETE FROM t WHERE id=?", {Str(id)});
//
// Arguments borrow their text and bytes; they must outlive the call. The SQL
// texts are fixed, so their statements come from the connection's cache and
// are compiled once per connection.
#ifndef SKELMIR_WEB_AUTHSQLITE_STATEMENTS_H_
#define SKELMIR_WEB_AUTHSQLITE_STATEMENTS_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "web/auth/records.h"

namespace skelmir::authsqlite {

struct Arg {
  enum Kind { kInt, kText, kBlob, kNull } kind = kNull;
  int64_t i = 0;
  std::string_view s;
  std::span<const uint8_t> b;
};

inline Arg Int(int64_t v) { return Arg{Arg::kInt, v, {}, {}}; }
inline Arg Str(std::string_view v) { return Arg{Arg::kText, 0, v, {}}; }
inline Arg Null() { return Arg{}; }
// Text, or NULL when empty.
inline Arg StrOrNull(std::string_view v) { return v.empty() ? Null() : Str(v); }
// A digest bound as a 32-byte BLOB.
inline Arg Digest(const base::Sha256Digest& d) { return Arg{Arg::kBlob, 0, {}, d}; }

// Binds the arguments to parameters 1, 2, ... in order.
base::Status Bind(base::Statement& st, std::initializer_list<Arg> args);

// Prepares, binds and runs `sql` to completion; returns the rows it changed.
base::Result<int64_t> Run(const base::Context& ctx, base::SqliteDb& db, std::string_view sql,
                          std::initializer_list<Arg> args);

// The user of the current row from its first eight columns, selected in this
// order: u.id, u.username, u.email, u.display_name, u.status,
// u.password_change_required, u.created_at, u.updated_at.
auth::User ReadUserColumns(const base::Statement& st);

// Runs a query whose single row holds one integer (a COUNT).
base::Result<int64_t> QueryInt(const base::Context& ctx, base::SqliteDb& db, std::string_view sql,
                               std::initializer_list<Arg> args);

}  // namespace skelmir::authsqlite

#endif  // SKELMIR_WEB_AUTHSQLITE_STATEMENTS_H_
