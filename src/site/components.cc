#include "site/components.h"

namespace skelmir::site {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Head(std::string_view title, std::string_view description,
                 std::string_view canonical_url, std::string_view style_path,
                 std::string_view script_path, std::string_view /*icon_path*/) {
  std::string out;
  out += "<meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<meta name=\"description\" content=\"" + EscapeHTML(description) + "\">";
  out += "<link rel=\"canonical\" href=\"" + EscapeHTML(canonical_url) + "\">";
  out += "<link rel=\"manifest\" href=\"/manifest.webmanifest\">";
  out += "<link rel=\"stylesheet\" href=\"" + EscapeHTML(style_path) + "\">";
  out += "<script src=\"" + EscapeHTML(script_path) + "\" defer></script>";
  out += "<title>" + EscapeHTML(title) + "</title>";
  return out;
}

std::string SignedOutSiteHeader() {
  return "<header class=\"site-header\"><a class=\"wordmark\" href=\"/\">Dovrane Skelmir</a>"
         "<nav aria-label=\"Primary\"><a href=\"/login/\">Sign in</a></nav></header>";
}

std::string SiteFooter() {
  return "<footer class=\"site-footer\"><p>Self-hosted, evidence-minded observability.</p></footer>";
}

}  // namespace skelmir::site
