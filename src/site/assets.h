// The web interface's static files, embedded in the executable: the
// stylesheet, the page script and the icon, each served under a path that
// carries the first 16 hexadecimal digits of its SHA-256; and the documents
// built from them: the web app manifest and the service worker script.
//
// Everything derives from constant bytes, is computed once and is safe from
// any thread.
#ifndef SKELMIR_SITE_ASSETS_H_
#define SKELMIR_SITE_ASSETS_H_

#include <optional>
#include <string>
#include <string_view>

namespace skelmir::site {

struct Paths {
  std::string style;   // /assets/site-<16 hex>.css
  std::string script;  // /assets/site-<16 hex>.js
  std::string icon;    // /assets/skelmir-<16 hex>.svg
};
const Paths& AssetPaths();

struct AssetFile {
  std::string_view bytes;
  std::string_view content_type;
};
// The asset served under exactly `path`.
std::optional<AssetFile> Asset(std::string_view path);

// "/assets/" + base + "-" + first 16 hex digits of SHA-256(bytes) + "." + ext.
std::string FingerprintedPath(std::string_view base, std::string_view extension,
                              std::string_view bytes);

// The web app manifest: one JSON object and a line feed.
const std::string& WebManifest();

// The service worker script, with the shell cache name, push message, push
// icon and shell entries filled in.
const std::string& ServiceWorker();

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_ASSETS_H_
