// Field evidence and descriptor proposals. Every projected segment's
// attribute keys that the built-in catalogue does not know become evidence
// for a pending proposal of the organization (one per signal and canonical
// field): an inferred type, the number of values seen, their bytes and an
// example query. The descriptor_proposal_segments ledger lets the evidence
// of one segment count once, however often it is acknowledged.
//
// RecordDescriptorProposalsTx runs inside the caller's open control
// transaction on the control connection. InferType and ValidDigest are pure.
#ifndef SKELMIR_STORAGE_DESCRIPTORS_H_
#define SKELMIR_STORAGE_DESCRIPTORS_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "model/batch.h"
#include "schema/descriptor.h"

namespace skelmir::storage {

inline constexpr size_t kMaxProposalFieldsPerSegment = 1024;

// A stored proposal as read back. JSON members in declaration order.
struct StoredProposal {
  schema::Proposal proposal;
  std::string status;  // "pending", "activated" or "rejected"
  base::Time first_seen_at;
  base::Time last_seen_at;

  // {"proposal":…,"status":…,"first_seen_at":…,"last_seen_at":…}
  std::string ToJSON() const;
  bool operator==(const StoredProposal&) const = default;
};

// `integer`, `float`, `boolean`, `time` or `string`: the first that fits.
std::string_view InferType(std::string_view value);
// The merge of two inferred types: equal stays, integer with float is
// float, anything else string.
std::string_view MergeTypes(std::string_view a, std::string_view b);

// Exactly 64 lowercase hexadecimal digits.
bool ValidDigest(std::string_view text);

// Records the evidence of one projected segment, committed at `seen_at`.
// Errors: "descriptor proposal identity is invalid", "descriptor proposal
// field limit exceeded", "record descriptor proposal segment", "inspect
// descriptor proposal segment", and those of adding to a proposal ("load
// descriptor proposal", "create descriptor proposal", "stored descriptor
// proposal is invalid", "descriptor proposal evidence overflow", "update
// descriptor proposal", …).
base::Status RecordDescriptorProposalsTx(const base::Context& ctx, base::SqliteDb& control,
                                         std::string_view organization_id,
                                         std::string_view segment_digest,
                                         const model::Batch& batch, base::Time seen_at);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_DESCRIPTORS_H_
