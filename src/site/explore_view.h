// The Explore page: one bounded query typed into an editor (or picked from
// four quick queries), run on the server, and its result table with the
// query's cost. The query text only ever travels in POST bodies.
//
// Components capture a copy of the view; safe from any thread.
#ifndef SKELMIR_SITE_EXPLORE_VIEW_H_
#define SKELMIR_SITE_EXPLORE_VIEW_H_

#include <cstdint>
#include <string>

#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

inline constexpr char kDefaultExploreQuery[] = "logs | window 1h | limit 50";

// The cost of one run, as the page shows it.
struct QueryStatsView {
  int64_t ScannedRows = 0;
  int64_t MatchedRows = 0;
  std::string ScannedBytes;  // "1.5 KiB"
  std::string Duration;      // "340µs"
  bool Truncated = false;
  bool Approximate = false;
};

struct ExploreView {
  HeadView Head;
  std::string DisplayName;
  OrganizationOption Organization;  // Selected stays false
  std::string Query;                // the editor's text
  std::string CSRFToken;            // query:execute
  std::string EventsURL;            // /app/events?organization=…&view=explore.<signal>
  bool Executed = false;            // a run succeeded: show the results section
  std::string ErrorMessage;         // a whole sentence, or empty
  TableView Table;
  QueryStatsView Stats;
};

// The whole page, with "explore" current in the site header.
tamsel::ComponentFunc Explore(const ExploreView& view);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_EXPLORE_VIEW_H_
