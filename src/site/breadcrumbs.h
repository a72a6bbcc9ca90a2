// The breadcrumb trail that opens every page inside an organization:
// links to the ancestor pages, each followed by a "/" separator hidden from
// assistive technology, then the current page's name.
#ifndef SKELMIR_SITE_BREADCRUMBS_H_
#define SKELMIR_SITE_BREADCRUMBS_H_

#include <string>
#include <vector>

#include "tamsel/component.h"

namespace skelmir::site {

struct BreadcrumbLink {
  std::string Label;
  std::string URL;
};

tamsel::ComponentFunc Breadcrumbs(std::vector<BreadcrumbLink> ancestors, std::string current);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_BREADCRUMBS_H_
