/*
 * Turns a braced list of values into SQLite parameter bindings, where the variant alternative a
 * value holds decides which bind call it gets.
 */
#include "base/sqlite_args.h"

namespace skelmir::base {

Status SqlArg::BindTo(Statement& st, int index) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) return st.BindText(index, *text);
  if (const auto* number = std::get_if<int64_t>(&value_)) return st.BindInt64(index, *number);
  if (const auto* number = std::get_if<double>(&value_)) return st.BindDouble(index, *number);
  return st.BindNull(index);
}

Status BindArgs(Statement& st, std::initializer_list<SqlArg> args) {
  // SQLite numbers parameters from 1, not 0.
  int index = 1;
  for (const SqlArg& arg : args) {
    if (auto s = arg.BindTo(st, index++); !s) return s;
  }
  return Ok();
}

}  // namespace skelmir::base
