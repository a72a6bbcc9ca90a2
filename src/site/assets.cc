/*
 * Turns the embedded stylesheet, script and icon into paths that carry a digest of their bytes,
 * and builds the manifest and worker script on those paths. AssetPaths hashes the files on first
 * use; Asset compares a requested path with the results, and WebManifest and ServiceWorker write
 * them out, so edited bytes move the path everywhere at once. The computed values are
 * function-local statics: C++ initializes them once even when threads race, and later calls return
 * the same object.
 */
#include "site/assets.h"

#include "base/crypto.h"
#include "base/json_writer.h"
#include "site/embedded_files.h"

#include <vector>

namespace skelmir::site {
namespace {

constexpr std::string_view kPushMessage = "Dovrane Skelmir needs your attention.";

std::string Hex16(std::string_view bytes) {
  return base::Sha256Hex(bytes).substr(0, 16);
}

// Fills the "%s" slots of `tmpl` with `values` in order.
std::string Format(std::string_view tmpl, const std::vector<std::string>& values) {
  // Inserted values are not scanned again, so a "%s" inside a value stays as text. Slots left
  // after the last value are copied unchanged: "a%sb%s" with the single value "x" gives "axb%s".
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

}  // namespace

std::string FingerprintedPath(std::string_view base, std::string_view extension,
                              std::string_view bytes) {
  return "/assets/" + std::string(base) + "-" + Hex16(bytes) + "." + std::string(extension);
}

const Paths& AssetPaths() {
  static const Paths paths{FingerprintedPath("site", "css", embedded::Stylesheet()),
                           FingerprintedPath("site", "js", embedded::PageScript()),
                           FingerprintedPath("skelmir", "svg", embedded::Icon())};
  return paths;
}

std::optional<AssetFile> Asset(std::string_view path) {
  const Paths& p = AssetPaths();
  // The whole path must match, so a trailing slash, a query string or an outdated fingerprint ends
  // in nullopt.
  if (path == p.style) return AssetFile{embedded::Stylesheet(), "text/css; charset=utf-8"};
  if (path == p.script) return AssetFile{embedded::PageScript(), "text/javascript; charset=utf-8"};
  if (path == p.icon) return AssetFile{embedded::Icon(), "image/svg+xml"};
  return std::nullopt;
}

const std::string& WebManifest() {
  static const std::string manifest = [] {
    std::string out;
    base::JsonWriter w(out);
    w.BeginObject();
    w.StringMember("id", "/app/");
    w.StringMember("name", "Dovrane Skelmir");
    w.StringMember("short_name", "Skelmir");
    w.StringMember("description", "A self-hosted, organization-aware observability workshop.");
    w.StringMember("start_url", "/app/");
    w.StringMember("scope", "/");
    w.StringMember("display", "standalone");
    w.StringMember("background_color", "#111715");
    w.StringMember("theme_color", "#111715");
    w.Key("icons");
    w.BeginArray();
    w.BeginObject();
    w.StringMember("src", AssetPaths().icon);
    w.StringMember("sizes", "any");
    w.StringMember("type", "image/svg+xml");
    w.StringMember("purpose", "any maskable");
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return out + "\n";
  }();
  return manifest;
}

const std::string& ServiceWorker() {
  static const std::string worker = [] {
    const Paths& p = AssetPaths();
    std::string all;
    // Hashing the three files together renames the cache when one of them is edited.
    all.append(embedded::Stylesheet()).append(embedded::PageScript()).append(embedded::Icon());
    std::string shell_cache = "skelmir-shell-" + Hex16(all);
    // Slots are filled by position, so this order must follow the template's; the icon appears
    // twice because it fills two slots. JsonQuote adds the quotation marks.
    return Format(embedded::WorkerTemplate(),
                  {base::JsonQuote(shell_cache), base::JsonQuote(kPushMessage),
                   base::JsonQuote(p.icon), base::JsonQuote("/offline/"), base::JsonQuote(p.style),
                   base::JsonQuote(p.script), base::JsonQuote(p.icon)});
  }();
  return worker;
}

}  // namespace skelmir::site
