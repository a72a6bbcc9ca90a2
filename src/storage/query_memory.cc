#include "storage/query_memory.h"

#include <climits>
#include <map>
#include <memory>

namespace skelmir::storage {
namespace {

// The allocator's bookkeeping word per block, its alignment and its
// smallest block.
constexpr size_t kBlockOverhead = sizeof(size_t);
constexpr size_t kBlockAlign = 16;
constexpr size_t kMinBlock = 32;

// One node of an attribute map: the tree links and colour, then the pair.
constexpr size_t kMapNodeBytes = 4 * sizeof(void*) + sizeof(Attributes::value_type);
// A map made by make_shared: the counters and the map in one block.
constexpr size_t kSharedMapBytes = 2 * sizeof(void*) + 2 * sizeof(int) + sizeof(Attributes);

}  // namespace

int64_t HeapBlockBytes(size_t bytes) {
  if (bytes == 0) return 0;
  size_t block = (bytes + kBlockOverhead + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
  return static_cast<int64_t>(std::max(block, kMinBlock));
}

int64_t TextHeapBytes(const std::string& text) {
  // Texts up to the inline capacity live inside the string object.
  static const size_t kInline = std::string().capacity();
  return text.capacity() > kInline ? HeapBlockBytes(text.capacity() + 1) : 0;
}

int64_t AttributesHeapBytes(const Attributes& attributes) {
  int64_t total = 0;
  for (const auto& [key, value] : attributes) {
    ChargeMemory(total, HeapBlockBytes(kMapNodeBytes) + TextHeapBytes(key) + TextHeapBytes(value));
  }
  return total;
}

int64_t KeptRecordMemory(const ProjectedRecord& r) {
  int64_t total = 2 * static_cast<int64_t>(sizeof(ProjectedRecord));
  for (const std::string* s :
       {&r.project_id, &r.environment_id, &r.service_id, &r.source_id, &r.stream_id, &r.signal,
        &r.name, &r.severity, &r.body, &r.trace_id, &r.span_id, &r.correlation_id}) {
    ChargeMemory(total, TextHeapBytes(*s));
  }
  if (r.attributes) {
    ChargeMemory(total, HeapBlockBytes(kSharedMapBytes) + AttributesHeapBytes(*r.attributes));
  }
  return total;
}

int64_t RowMemory(const std::vector<std::optional<std::string>>& cells) {
  int64_t total = 2 * static_cast<int64_t>(sizeof(query::Row)) +
                  HeapBlockBytes(cells.capacity() * sizeof(std::optional<std::string>));
  for (const auto& cell : cells) {
    if (cell) ChargeMemory(total, TextHeapBytes(*cell));
  }
  return total;
}

void ChargeMemory(int64_t& used, int64_t bytes) {
  int64_t sum = 0;
  used = __builtin_add_overflow(used, bytes, &sum) ? INT64_MAX : sum;
}

}  // namespace skelmir::storage
