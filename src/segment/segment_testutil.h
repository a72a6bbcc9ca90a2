// Shared fixtures of the segment tests: a private temporary data directory
// and small helpers to build batches and files.
#ifndef SKELMIR_SEGMENT_SEGMENT_TESTUTIL_H_
#define SKELMIR_SEGMENT_SEGMENT_TESTUTIL_H_

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

#include "model/batch.h"
#include "model/scope.h"
#include "segment/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::segment::testing {

model::Scope TestScope();

// A small valid logs batch of `source`/`stream` with the given sequence.
model::Batch TestBatch(uint64_t sequence, std::string source = "web-01",
                       std::string stream = "caddy.access");

// Writes `data` to `path` with `mode`, replacing what is there.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Names in a directory, without "." and "..".
std::vector<std::string> ListDir(const std::string& dir);

// A fresh private root under the test temporary directory, removed after
// the test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The store's root ("<temp>/data").
  const std::string& root() const { return root_; }
  Store& store() { return *store_; }

  // Commits TestBatch(sequence) in TestScope() and returns the result.
  Committed MustCommit(uint64_t sequence);

  // Places a segment file holding `json` (compressed like a real segment)
  // in the stream directory of TestScope() and returns its path and digest.
  std::pair<std::string, std::string> PlaceSegment(uint64_t sequence, std::string_view json);

 private:
  testutil::ScopedTempDir temp_;
  std::string root_;
  std::optional<Store> store_;
};

}  // namespace skelmir::segment::testing

#endif  // SKELMIR_SEGMENT_SEGMENT_TESTUTIL_H_
