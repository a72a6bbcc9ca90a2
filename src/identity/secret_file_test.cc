/*
 * Exercises writing, reading and removing secret files on a real file system, comparing error
 * messages and what is left on disk after a refusal. WriteRaw builds files that WriteSecret would
 * not produce and Slurp returns the raw bytes, so reader and writer are not tested only against
 * each other. Each test works in its own temporary directory. One test runs a second thread that
 * keeps swapping directories, and the ownership test takes a different path when run as root.
 */
#include "identity/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace skelmir::identity {
namespace {

using testutil::ScopedTempDir;

// Sets the mode with chmod after writing, because the mode of a newly created file depends on the
// umask and a file with mode 0400 could not be opened for writing by an ordinary user.
void WriteRaw(const std::string& path, const std::string& content, mode_t mode) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode changes.
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Returns the bytes unchanged, line ending included. A file that cannot be opened also gives an
// empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SecretFileTest, WriteThenReadRoundTrip) {
  ScopedTempDir dir;
  std::string path = dir.Path("password");
  ::umask(022);
  ASSERT_TRUE(WriteSecret(path, "correct horse battery").has_value());
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The newline is part of the file but not of the value that ReadSecret returns.
  EXPECT_EQ(Slurp(path), "correct horse battery\n");
  EXPECT_EQ(ReadSecret(path, false).value(), "correct horse battery");

  // The reader strips one LF and then one CR, so files with either line ending, or with none as in
  // the next case, give the same value.
  WriteRaw(dir.Path("crlf"), "value\r\n", 0600);
  EXPECT_EQ(ReadSecret(dir.Path("crlf"), false).value(), "value");
  WriteRaw(dir.Path("bare"), "value", 0600);
  EXPECT_EQ(ReadSecret(dir.Path("bare"), false).value(), "value");
  // The longest file accepted: 1024 bytes of value plus CR LF is 1026, exactly the reader's bound.
  WriteRaw(dir.Path("max"), std::string(1024, 'v') + "\r\n", 0600);
  EXPECT_EQ(ReadSecret(dir.Path("max"), false).value(), std::string(1024, 'v'));

  ASSERT_TRUE(RemoveSecret(path, false).has_value());
  // access returns 0 for a file that exists, so any other result means it is gone.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(SecretFileTest, WriteNeverReplacesAndChecksInput) {
  ScopedTempDir dir;
  std::string existing = dir.Path("existing");
  // Even an empty file counts as existing: O_EXCL makes the creation fail, and the file keeps its
  // content.
  WriteRaw(existing, "", 0600);
  auto err = WriteSecret(existing, "value");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message().starts_with("identity: create secret output: "));
  EXPECT_EQ(Slurp(existing), "");

  // With O_CREAT and O_EXCL a link at the final name is an error too, so nothing is written to the
  // file it points to.
  ASSERT_EQ(::symlink(existing.c_str(), dir.Path("link").c_str()), 0);
  EXPECT_FALSE(WriteSecret(dir.Path("link"), "value").has_value());
  EXPECT_EQ(Slurp(existing), "");

  ASSERT_EQ(::mkdir(dir.Path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("dirlink").c_str()), 0);
  // The parent is in turn a link to a directory, a missing path and a regular file. WriteSecret
  // reports one message for all three, whatever the cause.
  for (const std::string& p :
       {dir.Path("dirlink") + "/x", dir.Path("missing") + "/x", existing + "/x"}) {
    auto e = WriteSecret(p, "value");
    ASSERT_FALSE(e.has_value()) << p;
    EXPECT_EQ(e.error().message(),
              "identity: secret output directory must be an existing non-symlink directory");
  }
  // Empty, one byte too long, and one value for each forbidden byte. The last needs its explicit
  // length 3, or the string would end at the NUL.
  for (const std::string& value : {std::string(), std::string(1025, 'v'), std::string("a\nb"),
                                   std::string("a\rb"), std::string("a\0b", 3)}) {
    auto e = WriteSecret(dir.Path("new"), value);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "identity: secret output is invalid");
  }
  // A relative path, one with a dot component and one ending in a slash. WriteSecret checks path
  // and value together, so the message is the same as for a bad value.
  for (const std::string& p : {std::string("relative"), dir.path() + "/./x", dir.path() + "/x/"}) {
    EXPECT_EQ(WriteSecret(p, "value").error().message(), "identity: secret output is invalid");
  }
  // This succeeds only if none of the refused values above created the file, since an existing one
  // would be refused. 1024 bytes is the longest value allowed.
  EXPECT_TRUE(WriteSecret(dir.Path("new"), std::string(1024, 'v')).has_value());
  EXPECT_NE(::access(dir.Path("real/x").c_str(), F_OK), 0);
}

// Each bad file is tried with both functions. RemoveSecret reads and checks the file before
// unlinking it, so it must report the same error and leave the file in place.
TEST(SecretFileTest, ReadRefusals) {
  ScopedTempDir dir;
  WriteRaw(dir.Path("good"), "value\n", 0600);
  ASSERT_EQ(::symlink(dir.Path("good").c_str(), dir.Path("link").c_str()), 0);
  WriteRaw(dir.Path("m640"), "value\n", 0640);
  // The mode must match exactly: 0400 is stricter than 0600 and is still refused.
  WriteRaw(dir.Path("m400"), "value\n", 0400);
  // Its permission bits are the required ones, so it is the regular-file check that has to refuse
  // it.
  ASSERT_EQ(::mkdir(dir.Path("dir").c_str(), 0600), 0);
  WriteRaw(dir.Path("two"), "a\nb\n", 0600);
  WriteRaw(dir.Path("empty"), "\n", 0600);
  // Only one CR is stripped: "a\r\r\n" becomes "a\r", which still contains a forbidden byte.
  WriteRaw(dir.Path("crcr"), "a\r\r\n", 0600);
  WriteRaw(dir.Path("nul"), std::string("a\0b\n", 4), 0600);
  // 4097 bytes, well over the reader's bound of 1026, yet it is expected to give the same message
  // as a value one byte too long.
  WriteRaw(dir.Path("huge"), std::string(4096, 'v') + "\n", 0600);
  // One byte over the longest value: refused even though the file, with its
  // newline, is no longer than the longest value with CR LF.
  WriteRaw(dir.Path("long"), std::string(1025, 'v') + "\n", 0600);

  const std::string kMode = "identity: secret must be a regular non-symlink file with mode 0600";
  const std::string kLine = "identity: secret file must contain one non-empty line";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"good/", "identity: secret path must be absolute and clean"},
      {"link", kMode},
      {"m640", kMode},
      {"m400", kMode},
      {"dir", kMode},
      {"two", kLine},
      {"empty", kLine},
      {"crcr", kLine},
      {"nul", kLine},
      {"huge", kLine},
      {"long", kLine},
  };
  for (const auto& c : cases) {
    // The trailing slash is added by hand to a path that is otherwise valid, so only the path
    // check can refuse it.
    std::string p = c.path == "good/" ? dir.Path("good") + "/" : dir.Path(c.path);
    auto got = ReadSecret(p, false);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want) << c.path;
    auto removed = RemoveSecret(p, false);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message(), c.want);
  }
  EXPECT_NE(::access(dir.Path("two").c_str(), F_OK), -1);  // refused files stay
  // With no file there, the first status call fails, hence the "inspect" prefix and not the "read"
  // one.
  auto missing = ReadSecret(dir.Path("missing"), false);
  EXPECT_TRUE(missing.error().message().starts_with("identity: inspect secret file: "));
}

// Removal never goes through a link: a directory that is a link is refused,
// and the file it leads to stays.
TEST(SecretFileTest, RemoveRefusesALinkedDirectory) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("link").c_str()), 0);
  WriteRaw(dir.Path("real/secret"), "value\n", 0600);
  auto removed = RemoveSecret(dir.Path("link/secret"), false);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().message().starts_with("identity: remove secret file: "));
  EXPECT_EQ(Slurp(dir.Path("real/secret")), "value\n");
  // The same file is removed through its real path, which shows that the refusal was due to the
  // link and not to the file.
  EXPECT_TRUE(RemoveSecret(dir.Path("real/secret"), false).has_value());
}

// The directory of the secret files is swapped, atomically and over and
// over, with a link to another directory while secrets are written and
// removed: nothing may ever be created in or removed from the other one.
TEST(SecretFileTest, ParentSwappedForALinkNeverRedirects) {
  ScopedTempDir dir;
  // `real` starts as a directory and `swap` as a link to `other`. Exchanging the two names turns
  // `real` into the link and back, while `other` itself is never renamed.
  const std::string real = dir.Path("out"), other = dir.Path("other"), swap = dir.Path("swap");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(other.c_str(), swap.c_str()), 0);
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    // These names exist only in `other`, so a RemoveSecret on the same name under `real` could
    // succeed only by going through the link.
    WriteRaw(other + "/victim-" + std::to_string(i), "value\n", 0600);
  }
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps both names in one step, so `real` is at no moment missing, just a
  // directory or a link.
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
  });
  // Limits the time spent on slow disks. Stopping early does not upset the final count, which
  // covers the files created above and not the rounds tried.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
    // Each call may fail (the directory is a link at that moment); only where
    // the files end up matters.
    static_cast<void>(WriteSecret(real + "/new-" + std::to_string(i), "value"));
    static_cast<void>(RemoveSecret(real + "/victim-" + std::to_string(i), false));
  }
  stop = true;
  // The thread uses locals of this test by reference, so it has to end before they go out of
  // scope; destroying a joinable std::thread would also terminate the program.
  swapper.join();

  int victims = 0;
  // Lists `other` by its own path. A file named "new-" here would mean that a write was
  // redirected, and a count below 200 that a removal was.
  for (const auto& entry : std::filesystem::directory_iterator(other)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with("victim-")) << name << " was created through the link";
    ++victims;
  }
  EXPECT_EQ(victims, kRounds) << "a file was removed through the link";
}

TEST(SecretFileTest, RootOwnership) {
  ScopedTempDir dir;
  std::string path = dir.Path("secret");
  WriteRaw(path, "value\n", 0600);
  // An ordinary user's file is not owned by uid 0, so the root requirement fails without any
  // setup. The rest needs the right to change owners.
  if (::geteuid() != 0) {
    EXPECT_EQ(ReadSecret(path, true).error().message(), "identity: secret must be owned by root");
    EXPECT_EQ(ReadSecret(path, false).value(), "value");
    return;
  }
  EXPECT_EQ(ReadSecret(path, true).value(), "value");
  // Gives the file to a uid other than 0, so that even a root process sees a foreign owner.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ReadSecret(path, true).error().message(), "identity: secret must be owned by root");
  EXPECT_EQ(RemoveSecret(path, true).error().message(), "identity: secret must be owned by root");
  // Reading succeeds once ownership is not required, which also shows that the refused removal
  // left the file in place.
  EXPECT_EQ(ReadSecret(path, false).value(), "value");
}

}  // namespace
}  // namespace skelmir::identity
