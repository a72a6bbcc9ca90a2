/*
 * Checks the value rules on reading, the form and mode of newly written files, and the writer's
 * refusals. The reading test writes its files by hand, so it can hold values the writers would
 * reject; the writer tests compare raw bytes and then load the file back. Both sides use kPolicy,
 * which asks for root ownership only when the tests run as root.
 */
#include "config/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/encoding.h"
#include "base/p256.h"
#include "config/config_testutil.h"
#include "testutil/temp_dir.h"

namespace skelmir::config {
namespace {

// The files these tests write belong to the user running them: the rule
// that they be root's is in force when that user is root.
const FilePolicy kPolicy{.require_root = ::geteuid() == 0};

// Returns the raw bytes, so comparisons also cover the compact form and the final newline.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The prefix "skl1.web." has 9 characters and the rest is padding, so Credential(48) ends in 39
// letters. Sizes below 9 would cut the prefix.
std::string Credential(size_t size) {
  std::string c = "skl1.web.";
  c.resize(size, 'a');
  return c;
}

TEST(PrivateFileTest, ValueRulesOnReading) {
  testutil::ScopedTempDir dir;
  std::string path = dir.Path("value.json");
  // Takes the loader as a parameter so the three value kinds share it. An empty result means the
  // value was accepted.
  auto load = [&](std::string_view content, auto loader) {
    WriteTestFile(path, content, 0600);
    auto got = loader(path, kPolicy);
    return got ? std::string() : got.error().message();
  };
  auto cred = [&](std::string_view value) {
    return load(R"({"credential":")" + std::string(value) + "\"}\n", LoadCredential);
  };
  EXPECT_EQ(cred(Credential(48)), "");
  EXPECT_EQ(cred(Credential(512)), "");
  EXPECT_EQ(cred(Credential(47)), "credential file contains an invalid source credential");
  EXPECT_EQ(cred(Credential(513)), "credential file contains an invalid source credential");
  // Dropping 5 characters and adding 5 keeps the length at 48, so only the prefix is wrong.
  EXPECT_EQ(cred("skl2." + Credential(48).substr(5)),
            "credential file contains an invalid source credential");
  // The blank brings the length to an acceptable 48, leaving the blank itself as the reason for
  // refusal.
  EXPECT_EQ(cred(Credential(47) + " "), "credential file contains an invalid source credential");

  auto token = [&](std::string_view value) {
    return load(R"({"enrollment_token":")" + std::string(value) + "\"}", LoadEnrollmentToken);
  };
  const std::string good = "skle1." + std::string(64, 'a');
  EXPECT_EQ(token(good), "");
  // Removing the first character and adding one at the end keeps 70 characters but breaks the
  // prefix.
  EXPECT_EQ(token(good.substr(1) + "a"), "enrollment file contains an invalid token");
  EXPECT_EQ(token(good.substr(0, 69)), "enrollment file contains an invalid token");
  EXPECT_EQ(token(good + "a"), "enrollment file contains an invalid token");
  // The backslash and t reach the file as a JSON escape and decode to one tab. The value is then 6
  // + 63 + 1 = 70 characters long, so it fails on the blank and not on the length.
  EXPECT_EQ(token("skle1." + std::string(63, 'a') + "\\t"), "enrollment file contains an invalid token");
  EXPECT_EQ(load(R"({"enrollment_token":")" + good + R"(","extra":1})", LoadEnrollmentToken),
            "decode configuration: json: unknown field \"extra\"");

  auto key = [&](std::string_view value) {
    return load(R"({"private_key":")" + std::string(value) + "\"}", LoadWebPushPrivateKey);
  };
  std::string scalar = *base::GenerateP256PrivateScalar();
  EXPECT_EQ(key(base::Base64UrlEncode(scalar)), "");
  // Padding is refused although the key before it is good. The next two cases decode to 31 and 33
  // bytes, and the last has the right length but is zero, which is not a valid P-256 scalar.
  EXPECT_EQ(key(base::Base64UrlEncode(scalar) + "="), "web push private key file is invalid");
  EXPECT_EQ(key(base::Base64UrlEncode(scalar.substr(1))), "web push private key file is invalid");
  EXPECT_EQ(key(base::Base64UrlEncode(scalar + "a")), "web push private key file is invalid");
  EXPECT_EQ(key(base::Base64UrlEncode(std::string(32, '\0'))),
            "web push private key file is invalid");

  // The strict reader's rules apply, with its own words.
  EXPECT_EQ(load(R"({"credential":")" + Credential(48) + "\"}", LoadCredential), "");
  ::chmod(path.c_str(), 0644);
  // The file still holds the valid credential just loaded, so the changed mode is the sole cause
  // of this failure.
  auto loose = LoadCredential(path, kPolicy);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().message(), "configuration mode must be 0600, got 0644");
}

TEST(PrivateFileTest, WriterCreatesNewPrivateFiles) {
  testutil::ScopedTempDir dir;
  // With a umask of 0 nothing is masked by the process, so the 0600 found below must come from the
  // writer. The umask belongs to the whole process and is put back after the write.
  const mode_t old_umask = ::umask(0);
  std::string key_path = dir.Path("push.key");
  std::string scalar = *base::GenerateP256PrivateScalar();
  ASSERT_TRUE(WriteWebPushPrivateKey(key_path, scalar));
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(key_path), R"({"private_key":")" + base::Base64UrlEncode(scalar) + "\"}\n");
  // value_or turns a failed load into a mismatch, where dereferencing the result would need a
  // success first.
  EXPECT_EQ(LoadWebPushPrivateKey(key_path, kPolicy).value_or("<unreadable>"), scalar);

  // An existing file is never replaced.
  auto again = WriteWebPushPrivateKey(key_path, *base::GenerateP256PrivateScalar());
  ASSERT_FALSE(again);
  // Only the prefix is compared, since the cause after it comes from the operating system. A
  // result of 0 from rfind with position 0 means the message starts with that text.
  EXPECT_EQ(again.error().message().rfind("create secret output: ", 0), 0u);
  EXPECT_EQ(LoadWebPushPrivateKey(key_path, kPolicy).value_or("<unreadable>"), scalar);

  std::string token = "skle1." + std::string(64, 'f');
  std::string token_path = dir.Path("enroll.json");
  ASSERT_TRUE(WriteEnrollmentToken(token_path, token));
  EXPECT_EQ(ReadAll(token_path), R"({"enrollment_token":")" + token + "\"}\n");
  EXPECT_EQ(LoadEnrollmentToken(token_path, kPolicy).value_or("<unreadable>"), token);
  ASSERT_TRUE(WriteCredential(dir.Path("cred.json"), Credential(48)));
  EXPECT_EQ(LoadCredential(dir.Path("cred.json"), kPolicy).value_or("<unreadable>"), Credential(48));
}

TEST(PrivateFileTest, WriterRefusals) {
  testutil::ScopedTempDir dir;
  std::string real = dir.Path("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  std::string link = dir.Path("link");
  // The link leads to a real, usable directory, so the refusal can only be due to the link.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  std::string dangling = dir.Path("dangling.json");
  // The link's target does not exist, so a plain creating open would follow it and make the file
  // "nowhere".
  ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), dangling.c_str()), 0);
  const std::string token = "skle1." + std::string(64, 'f');
  // The last row has a good path and a 69-character token, which shows that the value is tested
  // before anything is created.
  struct Case {
    std::string path;
    std::string value;
    std::string want;  // a prefix
  } cases[] = {
      {"", token, "secret output path must be absolute and clean"},
      {"token.json", token, "secret output path must be absolute and clean"},
      {dir.path() + "//token.json", token, "secret output path must be absolute and clean"},
      {link + "/token.json", token, "secret output directory must be an existing non-symlink directory"},
      {dir.Path("absent/token.json"), token,
       "secret output directory must be an existing non-symlink directory"},
      {dangling, token, "create secret output: "},
      {dir.Path("short.json"), token.substr(1), "invalid enrollment token"},
  };
  for (const Case& c : cases) {
    auto st = WriteEnrollmentToken(c.path, c.value);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << c.path << ": " << st.error().message();
  }
  // A refusal must leave nothing behind: no file for the bad token, and none in the real directory
  // reached through the link.
  EXPECT_EQ(::access(dir.Path("short.json").c_str(), F_OK), -1);
  EXPECT_EQ(::access((real + "/token.json").c_str(), F_OK), -1);
  EXPECT_EQ(WriteCredential(dir.Path("c.json"), "skl1.short").error().message(),
            "invalid source credential");
  // Zero bytes of the right length reach the scalar test, not just a length test.
  EXPECT_EQ(WriteWebPushPrivateKey(dir.Path("k.json"), std::string(32, '\0')).error().message(),
            "invalid web push private key");
}

}  // namespace
}  // namespace skelmir::config
