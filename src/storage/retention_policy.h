// Retention policies: how many whole days each class of data is kept, and an
// organization's own stored policy with its optional storage quota.
#ifndef SKELMIR_STORAGE_RETENTION_POLICY_H_
#define SKELMIR_STORAGE_RETENTION_POLICY_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace skelmir::storage {

struct RetentionPolicy {
  int64_t raw_logs_days = 0;
  int64_t raw_traces_days = 0;
  int64_t raw_metrics_days = 0;
  int64_t cold_raw_days = 0;
  bool delete_cold_raw = false;
  int64_t metric_rollups_days = 0;
  int64_t evidence_days = 0;

  // Every day count 1..3650, rollups no shorter than raw metrics, cold raw no
  // shorter than any hot raw or evidence window. First failure wins.
  base::Status Validate() const;

  // True when this policy keeps anything longer than `defaults` allow.
  bool ExtendsBeyond(const RetentionPolicy& defaults) const;

  bool operator==(const RetentionPolicy&) const = default;
};

struct SetRetentionInput {
  std::string organization_id;
  RetentionPolicy policy;
  RetentionPolicy defaults;
  std::string actor_user_id;
  // Must repeat organization_id exactly when the policy is an extension.
  std::string approve_extension_for;
  // Positive for an extension, else 0.
  int64_t quota_bytes = 0;
};

// An organization's stored settings.
struct OrganizationRetention {
  std::string organization_id;
  RetentionPolicy policy;
  int64_t quota_bytes = 0;  // 0: none
  bool extension_approved = false;
  std::string extension_approved_by;
  std::string updated_by;
  base::Time updated_at;

  // Members in order; quota_bytes and extension_approved_by left out when
  // empty. Fails only for a time outside years 0-9999.
  base::Result<std::string> ToJSON() const;
};

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_RETENTION_POLICY_H_
