// Compressed files for the tailer's tests.
#ifndef SKELMIR_TAILER_TAILER_TESTUTIL_H_
#define SKELMIR_TAILER_TAILER_TESTUTIL_H_

#include <string>
#include <string_view>

namespace skelmir::tailer {

// One zstd frame compressed as a stream of unknown length, with a checksum,
// as `zstd -q -c < file` writes it: no content size in its header. Fails
// the current test if the library refuses.
std::string StreamedZstdFrame(std::string_view content);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_TAILER_TESTUTIL_H_
