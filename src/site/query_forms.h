// The two forms that save a reusable query of an organization: "Build a
// query" (fixed, bounded choices, posting to /app/queries/builder/) and
// "Write a query" (typed text, posting to /app/queries/). Both carry the
// organization in `organization_id` and the dashboards:manage token in
// `csrf_token`. Constructors copy their arguments; safe from any thread.
#ifndef SKELMIR_SITE_QUERY_FORMS_H_
#define SKELMIR_SITE_QUERY_FORMS_H_

#include <string>

#include "tamsel/component.h"

namespace skelmir::site {

tamsel::ComponentFunc BuildQueryForm(std::string organization_id, std::string csrf_token);
tamsel::ComponentFunc WriteQueryForm(std::string organization_id, std::string csrf_token);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_QUERY_FORMS_H_
