/*
 * Makes a uniquely named directory under the test framework's temporary root and deletes its tree
 * on destruction.
 */
#include "identity/temp_dir_testutil.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace skelmir::identity {

TempDir::TempDir() {
  std::string base = ::testing::TempDir();
  if (base.empty() || base.back() != '/') base += "/";
  std::string tmpl = base + "identity-XXXXXX";
  // mkdtemp overwrites the X characters in place, so tmpl then holds the real name.
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  path_ = std::filesystem::path(tmpl).lexically_normal().string();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace skelmir::identity
