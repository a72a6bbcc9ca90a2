// gzip for tests: one member holding `data`, compressed in memory.
#ifndef SKELMIR_TESTUTIL_GZIP_H_
#define SKELMIR_TESTUTIL_GZIP_H_

#include <string>
#include <string_view>

namespace skelmir::testutil {

// The gzip file (one member, best compression) of `data`; fails the current
// test if zlib refuses.
std::string Gzip(std::string_view data);

}  // namespace skelmir::testutil

#endif  // SKELMIR_TESTUTIL_GZIP_H_
