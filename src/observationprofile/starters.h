// The starter dashboards: one ready-made dashboard per built-in source
// profile, each a complete portable bundle, so installing one is an
// ordinary import. Pure; thread-safe.
#ifndef SKELMIR_OBSERVATIONPROFILE_STARTERS_H_
#define SKELMIR_OBSERVATIONPROFILE_STARTERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "storage/bundle.h"

namespace skelmir::observationprofile {

struct Starter {
  int64_t version = 1;
  std::string id;          // also the dashboard's slug
  std::string profile_id;  // the source profile whose data it shows
  std::string name;
  std::string description;
  storage::DashboardExport bundle;
};

// The four starters by ID; fresh copies on every call.
std::vector<Starter> Starters();

}  // namespace skelmir::observationprofile

#endif  // SKELMIR_OBSERVATIONPROFILE_STARTERS_H_
