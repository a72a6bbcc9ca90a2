// Where a source belongs: organization, project, environment and service.
#ifndef SKELMIR_MODEL_SCOPE_H_
#define SKELMIR_MODEL_SCOPE_H_

#include <string>

#include "base/error.h"

namespace skelmir::model {

struct Scope {
  std::string organization_id;
  std::string project_id;
  std::string environment_id;
  std::string service_id;

  // Each identifier must pass the identifier rule; errors name the member's
  // JSON key (`organization_id`, `project_id`, `environment_id`,
  // `service_id`). Pure and thread-safe.
  base::Status Validate() const;

  bool operator==(const Scope&) const = default;
};

}  // namespace skelmir::model

#endif  // SKELMIR_MODEL_SCOPE_H_
