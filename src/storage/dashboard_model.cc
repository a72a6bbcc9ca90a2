/*
 * Checks dashboards and widgets and builds their slugs, without touching the database.
 * ValidateDashboardInput and ValidateWidgetInput judge what a caller submits, while ValidatePanel,
 * ValidateDashboard and DecodeWidgetAST judge finished records, such as rows read back from
 * storage. The functions share no state and may be called in any order. A shared widget passes
 * through without its visualization being compared with its query, because the tree belongs to the
 * saved query: the caller has to read that query and pass its tree to PresentationCompatible.
 */
#include "storage/dashboard_model.h"

#include <set>
#include <string>

#include "base/duration.h"
#include "base/text.h"
#include "model/identifier.h"
#include "query/parse.h"
#include "storage/record_helpers.h"

namespace skelmir::storage {
namespace {

constexpr size_t kMaxSlugBytes = 63;
// 87600 hours are 3650 days, that is ten years of 365 days.
constexpr base::Duration kMaxWindow = 87600 * base::kHour;

bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the caller's bytes, so the text behind it must outlive the result.
std::string_view TrimTrailingDashes(std::string_view s) {
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

bool ValidSlug(std::string_view slug) {
  // The length test comes first, so an empty slug is refused before slug[0] is read. Dashes may
  // repeat or end the slug: "a-" passes.
  if (slug.size() < 2 || slug.size() > kMaxSlugBytes || !IsLowerLetter(slug[0])) return false;
  for (char c : slug) {
    if (!IsLowerLetter(c) && !IsDigit(c) && c != '-') return false;
  }
  return true;
}

bool ValidWidgetSize(std::string_view size) {
  return size == "small" || size == "medium" || size == "wide" || size == "full";
}

std::string DashboardSlug(std::string_view text) {
  std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    base::DecodedRune r = base::DecodeRune(rest);
    // A decoded size of 0 still advances by one byte, so the loop ends on any input.
    size_t width = r.size == 0 ? 1 : r.size;
    char32_t c = r.rune;
    rest.remove_prefix(width);
    // The whole rune is compared before it is narrowed to a char, so an accented letter counts as
    // a separator.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '-') {
      // "CPU & Load!" first becomes "cpu-load-": the three characters between the words add one
      // dash, and the trim below drops the last one.
      out += '-';
    }
  }
  std::string_view slug = TrimTrailingDashes(out);
  // The second trim is needed because the cut can fall just after a dash.
  if (slug.size() > kMaxSlugBytes) slug = TrimTrailingDashes(slug.substr(0, kMaxSlugBytes));
  // "9 lives" gives "9-lives", which starts with a digit, so the fallback is returned. Either way
  // the result passes ValidSlug.
  if (slug.size() >= 2 && IsLowerLetter(slug[0])) return std::string(slug);
  return "dashboard";
}

std::string SuffixedSlug(std::string_view base_slug, int n) {
  std::string suffix = "-" + std::to_string(n);
  // With n = 2 a 63-byte base is cut to 61 bytes to make room for "-2"; with n = 10 it is cut to
  // 60.
  if (base_slug.size() + suffix.size() > kMaxSlugBytes) {
    base_slug = TrimTrailingDashes(base_slug.substr(0, kMaxSlugBytes - suffix.size()));
  }
  return std::string(base_slug) + suffix;
}

bool ValidDashboardDefaults(const DashboardDefaults& d) {
  auto window = base::ParseDuration(d.window.empty() ? "1h" : d.window);
  // Both ends of the range are allowed: exactly one second and exactly kMaxWindow pass.
  if (!window || *window < base::kSecond || *window > kMaxWindow) return false;
  if (!ValidResourceScope({d.project_id, d.environment_id, d.service_id})) return false;
  if (!d.source_id.empty() && !model::ValidID(d.source_id)) return false;
  return BoundedText(d.host_name, kMaxNameBytes, true);
}

// A line needs a summary split into buckets, while a stat or bar needs just the summary. The three
// row views accept any tree, and an unknown name is refused.
bool PresentationCompatible(std::string_view visualization, const query::AST& ast) {
  if (visualization == "stat" || visualization == "bar") return ast.summary.has_value();
  if (visualization == "line") return ast.summary.has_value() && ast.bucket > 0;
  return visualization == "table" || visualization == "event_list" || visualization == "raw";
}

base::Result<std::string> EncodeWidgetAST(const query::AST& ast) { return ast.ToJson(); }

// The stored tree is returned only if parsing the query text again gives the same JSON, so text
// and tree cannot drift apart unnoticed.
base::Result<query::AST> DecodeWidgetAST(std::string_view query_text, std::string_view ast_json,
                                         int64_t max_rows) {
  auto parsed = query::Parse(base::TrimSpace(query_text), max_rows);
  if (!parsed) return base::Fail(parsed.error());
  auto stored = HydrateSavedAST(ast_json);
  if (!stored || !query::Validate(*stored, max_rows)) {
    return base::Fail("stored dashboard query AST is invalid");
  }
  std::string stored_json = stored->ToJson();
  if (parsed->ToJson() == stored_json) return stored;
  // A widget saved under a row cap below 100 took that cap as its default
  // limit; parse again with the stored limit as cap.
  if (stored->limit < query::kDefaultLimit) {
    // For example, a widget saved under a cap of 50 holds limit 50, while the first parse gives
    // 100; parsing with 50 as the cap makes the two agree.
    auto capped = query::Parse(base::TrimSpace(query_text), stored->limit);
    if (capped && capped->ToJson() == stored_json) return stored;
  }
  return base::Fail("stored dashboard query AST does not match query text");
}

base::Status ValidatePanel(const DashboardPanel& p) {
  if (!model::ValidID(p.id) || p.revision < 1 || !ValidSlug(p.key) || p.position < 0 ||
      p.position > kMaxWidgetPosition || !BoundedText(p.title, kMaxNameBytes, false) ||
      !BoundedText(p.description, kMaxDescriptionBytes, true) || !ValidWidgetSize(p.size)) {
    return base::Fail("dashboard widget is invalid");
  }
  if (p.query_kind == "shared") {
    // A shared widget must carry no text of its own, so there is one source for its query.
    if (!model::ValidID(p.saved_query_id) || !p.query.empty()) {
      return base::Fail("shared dashboard query is invalid");
    }
    return base::Ok();
  }
  if (p.query_kind != "local" || !p.saved_query_id.empty() || base::TrimSpace(p.query).empty() ||
      !query::Validate(p.ast, kMaxRowCap) || !PresentationCompatible(p.visualization, p.ast)) {
    return base::Fail("local dashboard query is invalid");
  }
  return base::Ok();
}

base::Status ValidateDashboard(const Dashboard& d) {
  if (d.version != 2 || d.revision < 1 || !model::ValidID(d.organization_id) ||
      !model::ValidID(d.id) || !model::ValidID(d.created_by) || !model::ValidID(d.updated_by) ||
      !ValidSlug(d.slug) || !BoundedText(d.name, kMaxNameBytes, false) ||
      !BoundedText(d.description, kMaxDescriptionBytes, true) ||
      !ValidDashboardDefaults(d.defaults) || d.panels.size() > kMaxDashboardWidgets) {
    return base::Fail("dashboard is invalid");
  }
  std::set<int64_t> positions;
  std::set<std::string> keys;
  for (const DashboardPanel& p : d.panels) {
    // A failed insert into either set means a duplicate position or key. The panel's own error is
    // replaced by the general one.
    if (!ValidatePanel(p) || !positions.insert(p.position).second || !keys.insert(p.key).second) {
      return base::Fail("dashboard widget is invalid");
    }
  }
  return base::Ok();
}

base::Status ValidateDashboardInput(const DashboardInput& in, base::Time now) {
  if (!model::ValidID(in.organization_id) || !model::ValidID(in.actor_user_id) ||
      !ValidSlug(in.slug) || !BoundedText(in.name, kMaxNameBytes, false) ||
      !BoundedText(in.description, kMaxDescriptionBytes, true) ||
      !ValidDashboardDefaults(in.defaults) ||
      (in.panels && in.panels->size() > kMaxDashboardWidgets) || now.IsZero()) {
    return base::Fail("dashboard input is invalid");
  }
  return base::Ok();
}

// The widget's id and expected revision are not checked here; SaveDashboardWidget checks them when
// it updates. Unlike in DashboardInput, a max_rows of 0 is refused.
base::Result<query::AST> ValidateWidgetInput(const DashboardWidgetInput& in, base::Time now) {
  if (!model::ValidID(in.organization_id) || !model::ValidID(in.dashboard_id) ||
      !model::ValidID(in.actor_user_id) || !ValidSlug(in.key) ||
      !BoundedText(in.title, kMaxNameBytes, false) ||
      !BoundedText(in.description, kMaxDescriptionBytes, true) || !ValidWidgetSize(in.size) ||
      now.IsZero() || in.max_rows < 1 || in.max_rows > kMaxRowCap) {
    return base::Fail("dashboard widget input is invalid");
  }
  if (in.query_kind == "shared") {
    if (in.create_shared_query) {
      return base::Fail("an existing shared query cannot be saved as a new shared query");
    }
    if (!model::ValidID(in.saved_query_id) || !base::TrimSpace(in.query).empty()) {
      return base::Fail("shared dashboard query is invalid");
    }
    return query::AST{};
  }
  if (in.query_kind != "local" || !in.saved_query_id.empty()) {
    return base::Fail("dashboard query kind is invalid");
  }
  if (in.create_shared_query && !BoundedText(in.shared_query_name, kMaxNameBytes, false)) {
    return base::Fail("shared query name is invalid");
  }
  auto ast = query::Parse(base::TrimSpace(in.query), in.max_rows);
  if (!ast) {
    // The parser's message is kept in the text and its error as the cause, so the caller can show
    // what is wrong with the query.
    return base::Fail(base::Error::WithCause("dashboard query: " + ast.error().message(),
                                             ast.error()));
  }
  if (!PresentationCompatible(in.visualization, *ast)) {
    return base::Fail("dashboard presentation does not match query");
  }
  return ast;
}

}  // namespace skelmir::storage
