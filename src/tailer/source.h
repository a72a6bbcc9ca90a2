// What the tailer needs of an agent source, what one read returns, and the
// bounds every read keeps.
#ifndef SKELMIR_TAILER_SOURCE_H_
#define SKELMIR_TAILER_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agentstate/cursor.h"
#include "model/batch.h"

namespace skelmir::tailer {

struct Source {
  std::string kind;                           // handed to the collectors
  std::string path;                           // absolute and clean
  std::vector<std::string> sensitive_fields;  // handed to the collectors
};

struct ReadResult {
  // The signal of the records; empty when there are none.
  model::Signal signal;
  // One observation per accepted line in file order, the rest of a rotated
  // file before the new file's lines; at most the record limit.
  std::vector<model::Observation> records;
  // Where the next call starts; returned (possibly moved) also without
  // records.
  agentstate::Cursor cursor;
};

inline constexpr int kMaxRecordLimit = 5000;
inline constexpr size_t kReadBufferBytes = 65536;
inline constexpr size_t kMaxLineBytes = 1048576;
inline constexpr int64_t kReadBudgetBytes = 4194304;
inline constexpr size_t kMaxDirectoryEntries = 4096;

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_SOURCE_H_
