// An application's JSON-lines request log.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "base/text.h"
#include "base/time.h"
#include "collector/collector.h"
#include "collector/json_line.h"
#include "collector/sensitive.h"
#include "collector/text_rules.h"

namespace skelmir::collector {
namespace {

// One top-level member, held twice: value is for reading strings, while raw keeps the spelling of
// a number, so 2.5e3 is copied out as 2.5e3 and not as 2500.
struct Member {
  std::string_view name;
  base::JsonValue value;
  std::string_view raw;  // the value as written
};

// The record's members in written order, duplicates included. Text and Number turn a missing
// member or one of the wrong kind into an empty result, so the caller handles bad and absent
// alike.
class Members {
 public:
  explicit Members(std::vector<Member> members) : members_(std::move(members)) {}

  // The last member of that exact name.
  const Member* Find(std::string_view name) const {
    // Searching from the back lets the last duplicate win: status -1 followed by status 201 reads
    // as 201.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }

  // Member text rule: a JSON string of at most `n` bytes without NUL, CR or
  // LF; anything else reads as empty.
  std::string_view Text(std::string_view name, size_t n) const {
    const Member* m = Find(name);
    if (m == nullptr || m->value.type() != base::JsonType::kString) return {};
    auto text = m->value.GetString();
    // Over-long text is dropped whole, not cut, so a kept value is the one that was logged.
    if (!text || text->size() > n) return {};
    if (!PlainLine(*text)) return {};
    return *text;
  }

  // Member number rule: the written number, 1 to 64 bytes, when it reads as
  // a double.
  std::optional<std::string_view> Number(std::string_view name) const {
    const Member* m = Find(name);
    if (m == nullptr) return std::nullopt;
    std::string_view raw = base::TrimSpace(m->raw);
    // A quoted number still has its quotes here, so "200" fails to parse, as do true and a value
    // beyond a double's range such as 1e400.
    if (raw.empty() || raw.size() > 64 || !base::ParseFloat64(raw)) return std::nullopt;
    return raw;
  }

  // The written text of a member that counts as present: neither empty nor
  // null.
  std::optional<std::string_view> Present(std::string_view name) const {
    const Member* m = Find(name);
    if (m == nullptr) return std::nullopt;
    std::string_view raw = base::TrimSpace(m->raw);
    // An empty JSON string counts as present, since its raw text is the two quote characters; a
    // duration_ms of "" is then refused as invalid instead of being skipped.
    if (raw.empty() || raw == "null") return std::nullopt;
    return raw;
  }

 private:
  std::vector<Member> members_;
};

const base::Error& InvalidRecord() {
  static const base::Error error = base::Error::New("invalid requestlog JSON record");
  return error;
}

constexpr int64_t kMaxDurationNS = 604800000000000;  // seven days

// The duration in nanoseconds from whichever one duration member is
// present, or nothing when none is.
base::Result<std::optional<int64_t>> RequestDurationNS(const Members& members) {
  struct Unit {
    std::string_view member;
    int64_t factor;
  };
  static constexpr Unit kUnits[] = {
      {"duration_ns", 1}, {"duration_micros", 1000}, {"duration_ms", 1000000}};
  const Unit* unit = nullptr;
  std::string_view text;
  for (const Unit& u : kUnits) {
    auto present = members.Present(u.member);
    if (!present) continue;
    // The conflict is found before either value is checked, so duration_ns "x" beside duration_ms
    // 1 reports the conflict and not a bad duration. A null member does not count.
    if (unit != nullptr) return base::Fail("requestlog record has conflicting duration fields");
    unit = &u;
    text = *present;
  }
  if (unit == nullptr) return std::optional<int64_t>();
  const base::Error invalid = base::Error::New("requestlog duration is invalid");
  if (text.empty() || text.size() > 64) return base::Fail(invalid);
  // Milliseconds may carry a fraction, so they go through a double. The range is checked before
  // scaling, which keeps the cast in range: at most 604800000 * 1e6 = 604800000000000. Rounding
  // takes 0.0000005 ms, half a nanosecond, up to 1.
  if (unit->factor == 1000000) {
    auto ms = base::ParseFloat64(text);
    if (!ms || !std::isfinite(*ms) || *ms < 0 || *ms > 604800000.0) return base::Fail(invalid);
    return std::optional<int64_t>(static_cast<int64_t>(std::round(*ms * 1e6)));
  }
  for (char c : text) {
    // Only plain digits with an optional sign: no fraction, exponent or
    // quotes.
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+')) return base::Fail(invalid);
  }
  auto value = base::ParseInt(text, 10, 64);
  // Dividing the limit instead of multiplying the value avoids overflow: for duration_micros the
  // limit is 604800000000000 / 1000 = 604800000000, so 604800000001 is refused.
  if (!value || *value < 0 || *value > kMaxDurationNS / unit->factor) return base::Fail(invalid);
  return std::optional<int64_t>(*value * unit->factor);
}

// The first of the time members that holds a valid RFC 3339 time.
std::optional<base::Time> RecordTime(const Members& members) {
  // Listed in order of preference. An unusable entry falls through to the next, so timestamp
  // "yesterday" does not hide a valid time.
  for (std::string_view name : {"observed_at", "timestamp", "time"}) {
    std::string_view text = members.Text(name, 128);
    if (text.empty()) continue;
    if (auto t = base::ParseRFC3339(text)) return t->UTC();
  }
  return std::nullopt;
}

}  // namespace

base::Result<model::Observation> ParseRequestLog(std::string_view line, base::Time now,
                                                 const std::vector<std::string>& sensitive_fields) {
  auto parsed = ReadLogLine(line);
  if (!parsed) return base::Fail(InvalidRecord());
  base::JsonValue root = parsed->document.root();
  std::vector<Member> list;
  // A bare null passes as a record without members, which yields the event name and the fallback
  // time but no attributes.
  if (!root.IsNull()) {
    if (root.type() != base::JsonType::kObject) return base::Fail(InvalidRecord());
    // Raw texts are paired with the parsed members by position, so both walks must see the same
    // members in the same order. A differing count refuses the record, because a raw text could
    // then belong to another member.
    std::vector<std::string_view> raw = RawMemberValues(parsed->Text());
    size_t index = 0;
    auto s = root.ForEachMember([&](std::string_view name, const base::JsonValue& v) {
      list.push_back(Member{name, v, index < raw.size() ? raw[index] : std::string_view()});
      ++index;
      return base::Ok();
    });
    if (!s || index != raw.size()) return base::Fail(InvalidRecord());
  }
  const Members members(std::move(list));

  auto duration = RequestDurationNS(members);
  // A bad duration refuses the whole record, while a bad status, method or address just loses its
  // attribute.
  if (!duration) return base::Fail(duration.error());

  model::Observation o;
  o.name = "application.http.request";
  o.timestamp = RecordTime(members).value_or(now.UTC());
  auto& a = o.attributes;
  auto put = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) a.emplace(key, value);
  };
  put("http.method", members.Text("method", 32));
  put("http.route", members.Text("route", 4096));
  if (auto status = members.Number("status")) put("http.status_code", *status);
  if (auto bytes = members.Number("bytes")) put("http.response_bytes", *bytes);
  if (*duration) a.emplace("duration_ns", std::to_string(**duration));
  put("auth.outcome", members.Text("authorization_outcome", 128));
  std::string_view request_id = members.Text("request_id", 128);
  // The attribute needs a safe identifier, while correlation_id takes any text that passed the
  // member rule: "has space" sets the correlation and no request.id.
  if (SafeIdentifier(request_id)) put("request.id", request_id);
  o.correlation_id = request_id;

  if (Keeps(sensitive_fields, "client_ip")) {
    if (auto address = CanonicalAddress(members.Text("client_ip", 64))) {
      put("client.address", *address);
    }
  }
  if (Keeps(sensitive_fields, "query")) put("url.query", members.Text("query", 4096));
  // The option is spelled referrer but the log member is referer; a member named referrer is
  // ignored.
  if (Keeps(sensitive_fields, "referrer")) {
    put("http.request.referrer", members.Text("referer", 2048));
  }
  if (Keeps(sensitive_fields, "user_agent")) {
    put("user_agent.original", members.Text("user_agent", 1024));
  }
  if (Keeps(sensitive_fields, "session_id")) put("session.id", members.Text("session_id", 256));
  return o;
}

}  // namespace skelmir::collector
