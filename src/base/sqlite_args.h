// Binding a whole parameter list in one call:
//
//   auto st = db.Prepare("INSERT INTO t(a,b,c) VALUES(?,?,?)");
//   if (auto s = BindArgs(*st, {name, int64_t{3}, SqlNull()}); !s) return s;
//
// An argument is a text (copied by SQLite when bound), a signed 64-bit
// integer, a double or NULL. The list binds parameters 1, 2, … in order and
// stops at the first failure, which it returns. Thread-safety as Statement.
#ifndef SKELMIR_BASE_SQLITE_ARGS_H_
#define SKELMIR_BASE_SQLITE_ARGS_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/sqlite.h"

namespace skelmir::base {

struct SqlNull {};

class SqlArg {
 public:
  SqlArg(std::string_view text) : value_(text) {}
  SqlArg(const std::string& text) : value_(std::string_view(text)) {}
  SqlArg(const char* text) : value_(std::string_view(text)) {}
  SqlArg(int64_t number) : value_(number) {}
  SqlArg(int number) : value_(int64_t{number}) {}
  SqlArg(double number) : value_(number) {}
  SqlArg(SqlNull) : value_(SqlNull{}) {}
  // NULL when empty.
  SqlArg(std::optional<double> number) {
    if (number) {
      value_ = *number;
    } else {
      value_ = SqlNull{};
    }
  }

  Status BindTo(Statement& st, int index) const;

 private:
  std::variant<std::string_view, int64_t, double, SqlNull> value_;
};

Status BindArgs(Statement& st, std::initializer_list<SqlArg> args);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_SQLITE_ARGS_H_
