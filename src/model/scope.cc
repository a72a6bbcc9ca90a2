/*
 * Checks the four identifiers of a scope in a fixed order and returns the first failure, leaving
 * later ones unreported.
 */
#include "model/scope.h"

#include "model/identifier.h"

namespace skelmir::model {

base::Status Scope::Validate() const {
  if (auto s = ValidateID("organization_id", organization_id); !s) return s;
  if (auto s = ValidateID("project_id", project_id); !s) return s;
  if (auto s = ValidateID("environment_id", environment_id); !s) return s;
  return ValidateID("service_id", service_id);
}

}  // namespace skelmir::model
