// The ten Skelmir- request headers that carry a native batch envelope
// beside the batch body. Pure functions; thread-safe over distinct maps.
#ifndef SKELMIR_NATIVEPROTOCOL_HEADERS_H_
#define SKELMIR_NATIVEPROTOCOL_HEADERS_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "model/envelope.h"
#include "nativeprotocol/header_map.h"

namespace skelmir::nativeprotocol {

// In the order they are written and checked.
inline constexpr std::array<std::string_view, 10> kEnvelopeHeaders = {
    "Skelmir-Batch-Version",    "Skelmir-Stream-ID",     "Skelmir-Sequence",
    "Skelmir-Signal",           "Skelmir-Wire-SHA256",   "Skelmir-Batch-SHA256",
    "Skelmir-Record-Count",     "Skelmir-Encoded-Bytes", "Skelmir-First-Observed-At",
    "Skelmir-Last-Observed-At",
};

// Sets the ten headers (canonical capitalisation), replacing earlier values
// of the same names. Does not validate.
void SetHeaders(HeaderMap& headers, const model::BatchEnvelope& envelope);

// Reads and validates the envelope against the largest accepted body.
// Fails with "native batch envelope headers are incomplete" when a header is
// missing, repeated or empty, and "native batch envelope headers are
// invalid" when a value cannot be read or the envelope fails validation.
base::Result<model::BatchEnvelope> ParseHeaders(const HeaderMap& headers, int64_t max_body_bytes);

}  // namespace skelmir::nativeprotocol

#endif  // SKELMIR_NATIVEPROTOCOL_HEADERS_H_
