/*
 * Formats segment file names, zero-padding the sequence to 20 digits, enough for the largest
 * uint64_t, so names sort in numeric order.
 */
#include "base/format.h"
#include "segment/store.h"

namespace skelmir::segment {

std::string SegmentFileName(uint64_t sequence, std::string_view digest) {
  return base::Sprintf("%020llu-%.*s.zst", static_cast<unsigned long long>(sequence),
                       static_cast<int>(digest.size()), digest.data());
}

}  // namespace skelmir::segment
