// Markup every page shares: the document head, the site header and the
// footer. Each writes into a string; attribute and text values are escaped.
// Pure functions; safe from any thread.
#ifndef SKELMIR_SITE_COMPONENTS_H_
#define SKELMIR_SITE_COMPONENTS_H_

#include <string>
#include <string_view>

namespace skelmir::site {

// Text escaped for HTML text and double-quoted attribute values.
std::string EscapeHTML(std::string_view text);

// The head's content: charset and viewport meta, description, canonical
// link, manifest link, stylesheet, deferred script and title. The icon path
// is accepted and not written.
std::string Head(std::string_view title, std::string_view description,
                 std::string_view canonical_url, std::string_view style_path,
                 std::string_view script_path, std::string_view icon_path);

// The signed-out site header: the wordmark to "/" and one "Sign in" link.
std::string SignedOutSiteHeader();

// The footer.
std::string SiteFooter();

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_COMPONENTS_H_
