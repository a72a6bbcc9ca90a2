/*
 * Gives SQLite three one-argument functions that turn attribute text into a number, a 0 or 1, or a
 * time in storage form. Each takes its argument through TextArgument and returns NULL when the
 * text does not convert, so a comparison in a WHERE clause simply does not match and the query
 * goes on. RegisterFilterFunctions must run on a connection before a statement there uses these
 * names.
 */
#include "storage/filter_functions.h"

#include <sqlite3.h>

#include <cmath>
#include <string_view>

#include "base/numbers.h"
#include "base/time.h"

namespace skelmir::storage {
namespace {

// The argument as text, or nullopt for NULL (and for non-text values, which
// the attribute reads never give).
std::optional<std::string_view> TextArgument(sqlite3_value* value) {
  // The type is checked first because sqlite3_value_text would convert a number to text. The
  // returned view points into SQLite's memory and must not be kept beyond the call.
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* text = sqlite3_value_text(value);
  const int size = sqlite3_value_bytes(value);
  if (text == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

void Number(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto text = TextArgument(argv[0]);
  if (!text) return sqlite3_result_null(ctx);
  auto number = base::ParseFloat64(*text);
  // Text that parses to infinity or not-a-number gives NULL, so only finite values take part in
  // comparisons.
  if (!number || !std::isfinite(*number)) return sqlite3_result_null(ctx);
  sqlite3_result_double(ctx, *number);
}

void Flag(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto text = TextArgument(argv[0]);
  if (!text) return sqlite3_result_null(ctx);
  auto flag = base::ParseBool(*text);
  if (!flag) return sqlite3_result_null(ctx);
  sqlite3_result_int(ctx, *flag ? 1 : 0);
}

void Instant(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto text = TextArgument(argv[0]);
  if (!text) return sqlite3_result_null(ctx);
  auto instant = base::ParseRFC3339(*text);
  if (!instant) return sqlite3_result_null(ctx);
  // Converting to UTC gives one instant the same text whatever its offset: 03:04:05+02:00 and
  // 01:04:05Z come out alike.
  const std::string stored = instant->UTC().FormatStorage();
  // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because `stored` is destroyed on
  // return.
  sqlite3_result_text(ctx, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
}

}  // namespace

base::Status RegisterFilterFunctions(base::SqliteDb& db) {
  struct Function {
    const char* name;
    void (*call)(sqlite3_context*, int, sqlite3_value**);
  };
  static constexpr Function kFunctions[] = {
      {"skelmir_number", &Number}, {"skelmir_flag", &Flag}, {"skelmir_instant", &Instant}};
  sqlite3* raw = db.raw();
  if (raw == nullptr) return base::Fail("register filter functions");
  for (const Function& f : kFunctions) {
    if (sqlite3_create_function_v2(raw, f.name, 1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                   f.call, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return base::Fail("register filter functions");
    }
  }
  return base::Ok();
}

}  // namespace skelmir::storage
