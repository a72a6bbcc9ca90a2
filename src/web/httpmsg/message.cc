/*
 * Keeps headers as a plain vector of pairs that is scanned from the front and matched through
 * EqualFold, so a lookup costs time linear in the number of lines. Set is Del followed by Add,
 * which moves a replaced name to the end of the list.
 */
#include "web/httpmsg/message.h"

namespace skelmir::httpmsg {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z fold and no locale is consulted, so bytes from 0x80 up must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : lines_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : lines_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& line : lines_) {
    if (EqualFold(line.first, name)) return true;
  }
  return false;
}

void Header::Add(std::string_view name, std::string_view value) {
  lines_.emplace_back(std::string(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(lines_, [&](const auto& line) { return EqualFold(line.first, name); });
}

void PlainError(Response& res, int status, std::string_view text) {
  res.status = status;
  // Set rather than Add, so a Content-Type already on the response is replaced instead of
  // appearing twice.
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

}  // namespace skelmir::httpmsg
