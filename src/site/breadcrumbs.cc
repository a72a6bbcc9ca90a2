/*
 * Returns a closure that owns the links and the current name and writes them as one nav element
 * when rendered. Without ancestors, just the current page's span appears inside it.
 */
#include "site/breadcrumbs.h"

#include <utility>

namespace skelmir::site {

using tamsel::ComponentFunc;
using tamsel::Markup;
using tamsel::Writer;

ComponentFunc Breadcrumbs(std::vector<BreadcrumbLink> ancestors, std::string current) {
  // Moved into the closure because rendering happens after this function's parameters are gone.
  return ComponentFunc([ancestors = std::move(ancestors), current = std::move(current)](
                           const base::Context& ctx, Writer& w) {
    Markup m(ctx, w);
    m.Raw("<nav class=\"breadcrumbs\" aria-label=\"Breadcrumb\">");
    for (const BreadcrumbLink& link : ancestors) {
      m.Raw("<a href=\"")
          .URL(link.URL)
          .Raw("\">")
          .Text(link.Label)
          .Raw("</a> <span aria-hidden=\"true\">/</span> ");
    }
    return m.Raw("<span aria-current=\"page\">").Text(current).Raw("</span></nav>\n").Done();
  });
}

}  // namespace skelmir::site
