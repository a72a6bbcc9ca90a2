// What a query's working data really holds in memory, for the memory
// budget: the objects themselves, the heap blocks behind their texts and
// maps (as the allocator hands them out, with its per-block overhead) and
// the spare room of the lists that hold them while they grow. Pure;
// thread-safe.
#ifndef SKELMIR_STORAGE_QUERY_MEMORY_H_
#define SKELMIR_STORAGE_QUERY_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/result.h"
#include "storage/query_records.h"

namespace skelmir::storage {

// The heap block that a request of `bytes` takes; 0 for 0.
int64_t HeapBlockBytes(size_t bytes);
// The heap blocks a text holds beyond its own object (none for short
// texts kept inline).
int64_t TextHeapBytes(const std::string& text);
// The map's own allocations: its nodes and their texts.
int64_t AttributesHeapBytes(const Attributes& attributes);

// A record kept in a growing list: the list's slot (twice the record, as a
// list that grows by doubling keeps up to as much spare room again), its
// texts and its attributes (their map and the owner's counter).
int64_t KeptRecordMemory(const ProjectedRecord& record);

// A result row of `cells` cells kept in a growing list, with the texts of
// the cells it holds now.
int64_t RowMemory(const std::vector<std::optional<std::string>>& cells);

// Adds `bytes` to `used`, saturating at the largest value.
void ChargeMemory(int64_t& used, int64_t bytes);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_QUERY_MEMORY_H_
