// The acknowledgement of an agent's alert transition.
#ifndef SKELMIR_STORAGE_SOURCE_ALERTS_H_
#define SKELMIR_STORAGE_SOURCE_ALERTS_H_

#include <cstdint>
#include <string>

namespace skelmir::storage {

struct SourceAlertTransitionAck {
  std::string source_id;
  std::string rule_id;
  int64_t rule_revision = 0;
  std::string agent_epoch;
  uint64_t sequence = 0;
  std::string digest;  // SHA-256 of the transition's canonical encoding
  bool duplicate = false;

  // {"source_id":…,"rule_id":…,"rule_revision":…,"agent_epoch":…,
  //  "sequence":…,"digest":…,"duplicate":…}
  std::string ToJSON() const;
  bool operator==(const SourceAlertTransitionAck&) const = default;
};

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_SOURCE_ALERTS_H_
