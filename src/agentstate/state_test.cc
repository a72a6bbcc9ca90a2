/*
 * Exercises the state file in a real temporary directory, because its promises concern exact
 * bytes, file modes and fixed error texts. One path goes from cursors in memory through Save to
 * the raw file and back through Open. The other starts from hand-written files and checks which
 * error Open, Load or Save answers. Texts are compared whole, so rewording an error or reordering
 * members breaks these tests.
 */
#include "agentstate/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace skelmir::agentstate {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set after writing because the umask trims the mode a new file is created with. The
// temporary stream closes within its own statement, before chmod runs.
void WriteMode(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Starts with no file and no agent directory, so Open has to create the directory and answer a
// fresh state before anything can be saved.
TEST(StateFileTest, FreshSaveAndReload) {
  testutil::ScopedTempDir dir;
  std::string path = dir.Path("agent/state.json");
  auto opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->state.version, 1);
  EXPECT_TRUE(opened->state.streams.empty());

  // Inserted first but written last: the map sorts by ID, giving a-1, c, d, web.b in the file.
  opened->state.streams["web.b"] = Cursor{.device = 2, .inode = 3, .offset = 40, .sequence = 5,
                                          .discarding_line = true, .dropped_records = 6,
                                          .discontinuities = 7};
  opened->state.streams["a-1"] = Cursor{.sequence = 9};
  // The file's fingerprint and modification time follow the seven members
  // only where known.
  opened->state.streams["c"] = Cursor{.device = 2,
                                      .inode = 4,
                                      .offset = 2048,
                                      .sequence = 1,
                                      .fingerprint = 18446744073709551615u,
                                      .fingerprint_bytes = 1024,
                                      .modified_ns = 1767225600123456789};
  // Line starts, the watermarks and times, and records of other files,
  // when there are any, follow them.
  opened->state.streams["d"] = Cursor{
      .device = 2,
      .inode = 5,
      .sequence = 3,
      .fingerprint = 11,
      .fingerprint_bytes = 60,
      .starts = {LineStart{.bytes = 20, .hash = 12}, LineStart{.bytes = 40, .hash = 13}},
      .judged_ns = 14,
      .rotated_ns = 1,
      .holding_ns = 15,
      .files = {FileRecord{.device = 2, .inode = 6, .fingerprint = 7, .fingerprint_bytes = 30,
                           .offset = 30, .left_ns = 16},
                FileRecord{.device = 2, .inode = 8, .fingerprint = 9, .fingerprint_bytes = 1024,
                           .offset = 4096, .role = FileRole::kFollowed}}};
  ASSERT_TRUE(opened->store.Save(opened->state));
  // Optional members that are zero or empty are left out, so d has no modified_ns. The fingerprint
  // of c is the largest unsigned 64-bit value and must appear digit for digit, which a signed or
  // floating-point conversion would spoil. In a files entry the sixth number is the role, 0 by
  // default and 1 for kFollowed; left_ns comes last, even when 0.
  EXPECT_EQ(ReadAll(path),
            "{\"version\":1,\"streams\":{\"a-1\":{\"device\":0,\"inode\":0,\"offset\":0,"
            "\"sequence\":9,\"discarding_line\":false,\"dropped_records\":0,\"discontinuities\":0},"
            "\"c\":{\"device\":2,\"inode\":4,\"offset\":2048,\"sequence\":1,"
            "\"discarding_line\":false,\"dropped_records\":0,\"discontinuities\":0,"
            "\"fingerprint\":18446744073709551615,\"fingerprint_bytes\":1024,"
            "\"modified_ns\":1767225600123456789},"
            "\"d\":{\"device\":2,\"inode\":5,\"offset\":0,\"sequence\":3,"
            "\"discarding_line\":false,\"dropped_records\":0,\"discontinuities\":0,"
            "\"fingerprint\":11,\"fingerprint_bytes\":60,\"starts\":[[20,12],[40,13]],"
            "\"judged_ns\":14,\"rotated_ns\":1,\"holding_ns\":15,"
            "\"files\":[[2,6,7,30,30,0,16],[2,8,9,1024,4096,1,0]]},"
            "\"web.b\":{\"device\":2,\"inode\":3,\"offset\":40,\"sequence\":5,"
            "\"discarding_line\":true,\"dropped_records\":6,\"discontinuities\":7}}}\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so the mode must be 0600 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat dst;
  ASSERT_EQ(stat(dir.Path("agent").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);

  auto again = Open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->state.streams, opened->state.streams);
}

// Two kinds of refusal must stay apart. A wrong shape, such as an unknown member, a wrong type or
// a negative number for an unsigned field, fails while decoding; a readable value outside its
// limits fails in validation. So a sequence of -1 gives a decode error, but an offset of -1 gives
// an invalid cursor.
TEST(StateFileTest, LoadRefusals) {
  struct Case {
    std::string text;
    std::string want;  // empty: loads
  };
  const std::string cursor_ok =
      "{\"device\":1,\"inode\":2,\"offset\":3,\"sequence\":4,\"discarding_line\":false,"
      "\"dropped_records\":0,\"discontinuities\":0}";
  const std::string file_ok =
      "{\"device\":1,\"inode\":2,\"fingerprint\":3,\"fingerprint_bytes\":4,\"offset\":5}";
  const std::string followed_ok =
      "{\"device\":1,\"inode\":9,\"fingerprint\":3,\"fingerprint_bytes\":4,\"offset\":5,"
      "\"followed\":true}";
  // n records left, then m followed.
  auto files = [&](int n, int m) {
    // files(22, 8) makes 22 records left and 8 followed, 30 in all, which still loads. files(23,
    // 8) is one over the total, and files(0, 9) is one over the followed limit alone. Copies of a
    // kind share one device and inode, so repeated records are accepted.
    std::string out;
    for (int i = 0; i < n + m; ++i) out += (i > 0 ? "," : "") + (i < n ? file_ok : followed_ok);
    return "{\"version\":1,\"streams\":{\"s\":{\"files\":[" + out + "]}}}";
  };
  // `n` copies of one compact record.
  auto records = [](const std::string& record, int n) {
    // In [1,2,3,4,5,0,6] the numbers are device 1, inode 2, fingerprint 3, 4 fingerprint bytes,
    // offset 5, role 0 and left_ns 6.
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + record;
    return "{\"version\":1,\"streams\":{\"s\":{\"files\":[" + out + "]}}}";
  };
  // Line starts must lie strictly between 0 and fingerprint_bytes. With 30 bytes, starts at 10 and
  // 20 load, while one at 0 or 30 is refused, and so is 20 before 10 or a repeated 10.
  auto starts = [](const std::string& starts, int fingerprint_bytes) {
    return "{\"version\":1,\"streams\":{\"s\":{\"fingerprint\":1,\"fingerprint_bytes\":" +
           std::to_string(fingerprint_bytes) + ",\"starts\":" + starts + "}}}";
  };
  // Role 3 passes decoding, as its 31 copies fail only on the number of records, but role 4 is
  // already a decode error. A missing or null streams member also decodes, then fails as an
  // invalid identity, unlike an empty map, which loads.
  const Case cases[] = {
      {"{\"version\":1,\"streams\":{}}", ""},
      {"{\"version\":1,\"streams\":{}}\n", ""},
      {"{\"version\":1,\"streams\":{\"s\":" + cursor_ok + "}}", ""},
      {"{\"version\":1}", "agent state identity is invalid"},
      {"{\"version\":1,\"streams\":null}", "agent state identity is invalid"},
      {"{\"version\":2,\"streams\":{}}", "agent state identity is invalid"},
      {"", "decode agent state"},
      {"{\"version\":1,\"streams\":{},\"x\":1}", "decode agent state"},
      {"{\"version\":1,\"streams\":{\"s\":{\"extra\":1}}}", "decode agent state"},
      {"{\"version\":1,\"streams\":{\"s\":{\"sequence\":-1}}}", "decode agent state"},
      {"{\"version\":1,\"streams\":{}}{\"version\":1,\"streams\":{}}",
       "agent state contains trailing data"},
      {"{\"version\":1,\"streams\":{\"s\":{\"device\":0,\"inode\":5}}}",
       "agent state cursor is invalid"},
      {"{\"version\":1,\"streams\":{\"s\":{\"offset\":-1}}}", "agent state cursor is invalid"},
      {"{\"version\":1,\"streams\":{\"a b\":{}}}", "agent state cursor is invalid"},
      {"{\"version\":1,\"streams\":{\"s\":{\"offset\":9,\"fingerprint\":5,\"fingerprint_bytes\":9,"
       "\"modified_ns\":1}}}",
       ""},
      {"{\"version\":1,\"streams\":{\"s\":{\"fingerprint_bytes\":-1}}}",
       "agent state cursor is invalid"},
      {"{\"version\":1,\"streams\":{\"s\":{\"fingerprint_bytes\":1025}}}",
       "agent state cursor is invalid"},
      {"{\"version\":1,\"streams\":{\"s\":{\"modified_ns\":-1}}}", "agent state cursor is invalid"},
      {"{\"version\":1,\"streams\":{\"s\":{\"fingerprint\":-1}}}", "decode agent state"},
      {"{\"version\":1,\"streams\":{\"s\":{\"files\":[]}}}", ""},
      {"{\"version\":1,\"streams\":{\"s\":{\"files\":[" + file_ok + "]}}}", ""},
      {"{\"version\":1,\"streams\":{\"s\":{\"files\":{}}}}", "decode agent state"},
      {"{\"version\":1,\"streams\":{\"s\":{\"files\":[{\"device\":1,\"inode\":2,\"x\":1}]}}}",
       "decode agent state"},
      {"{\"version\":1,\"streams\":{\"s\":{\"files\":[{\"device\":0,\"inode\":2}]}}}",
       "agent state cursor is invalid"},
      {"{\"version\":1,\"streams\":{\"s\":{\"files\":[{\"device\":1,\"inode\":2,"
       "\"offset\":-1}]}}}",
       "agent state cursor is invalid"},
      {"{\"version\":1,\"streams\":{\"s\":{\"files\":[{\"device\":1,\"inode\":2,"
       "\"fingerprint_bytes\":1025}]}}}",
       "agent state cursor is invalid"},
      // Records as earlier agents wrote them load as files left or followed.
      {files(8, 8), ""},
      {files(22, 8), ""},
      {files(0, 9), "agent state cursor is invalid"},
      {files(23, 8), "agent state cursor is invalid"},
      {records("[1,2,3,4,5,0,6]", 30), ""},
      {records("[1,2,3,4,5,3,0]", 31), "agent state cursor is invalid"},
      {records("[1,2,3,4,5,1,0]", 9), "agent state cursor is invalid"},
      {records("[1,2,3,4,5,4,0]", 1), "decode agent state"},
      {records("[1,2,3,4,5,0]", 1), "decode agent state"},
      {records("[1,2,3,4,-5,0,0]", 1), "agent state cursor is invalid"},
      {records("[0,2,3,4,5,0,0]", 1), "agent state cursor is invalid"},
      {records("[1,2,-3,4,5,0,0]", 1), "decode agent state"},
      {records("[1,2,3,4,5,0,-1]", 1), "agent state cursor is invalid"},
      {starts("[[10,1],[20,2]]", 30), ""},
      {starts("[[20,1],[10,2]]", 30), "agent state cursor is invalid"},
      {starts("[[10,1],[10,2]]", 30), "agent state cursor is invalid"},
      {starts("[[30,1]]", 30), "agent state cursor is invalid"},
      {starts("[[0,1]]", 30), "agent state cursor is invalid"},
      {starts("[[1,1],[2,1],[3,1],[4,1],[5,1],[6,1],[7,1],[8,1],[9,1]]", 30),
       "agent state cursor is invalid"},
      {starts("[[10]]", 30), "decode agent state"},
      {"{\"version\":1,\"streams\":{\"s\":{\"holding_ns\":-1}}}", "agent state cursor is invalid"},
      {"{\"version\":1,\"streams\":{\"s\":{\"files\":[{\"device\":1,\"inode\":2,"
       "\"followed\":1}]}}}",
       "decode agent state"},
  };
  for (const Case& c : cases) {
    testutil::ScopedTempDir dir;
    std::string path = dir.Path("state.json");
    WriteMode(path, c.text, 0600);
    auto opened = Open(path);
    if (c.want.empty()) {
      EXPECT_TRUE(opened) << c.text << ": " << opened.error().message();
    } else {
      // A refused text that loads ends the whole test, because error() is read next. A valid text
      // that fails is only recorded, and the remaining cases still run.
      ASSERT_FALSE(opened) << c.text;
      EXPECT_EQ(opened.error().message(), c.want) << c.text;
    }
  }
}

// Backs the header's bound on the encoded size of a valid cursor, so raising a limit or adding a
// member has to be weighed here as well.
TEST(StateFileTest, TheLargestValidCursorFitsACheckpoint) {
  constexpr uint64_t kU = UINT64_MAX;
  constexpr int64_t kI = INT64_MAX;
  // Each value is the longest valid one to print: 20 digits for the unsigned members, 19 for the
  // offset and times, and false because it is one character longer than true.
  Cursor c{.device = kU,
           .inode = kU,
           .offset = kI,
           .sequence = kU,
           .discarding_line = false,
           .dropped_records = kU,
           .discontinuities = kU,
           .fingerprint = kU,
           .fingerprint_bytes = kMaxFingerprintBytes,
           .modified_ns = kI,
           .judged_ns = kI,
           .rotated_ns = kI,
           .holding_ns = kI};
  for (size_t i = 0; i < kMaxLineStarts; ++i) {
    // Gives 1014, 1015 and so on: ascending, four digits each and below the 1024 fingerprint
    // bytes. With more than 10 starts the last would reach 1024 and the cursor would no longer be
    // valid.
    c.starts.push_back(LineStart{.bytes = kMaxFingerprintBytes - 10 + static_cast<int64_t>(i), .hash = kU});
  }
  for (size_t i = 0; i < kMaxFileRecords; ++i) {
    c.files.push_back(FileRecord{.device = kU,
                                 .inode = kU,
                                 .fingerprint = kU,
                                 .fingerprint_bytes = kMaxFingerprintBytes,
                                 .offset = kI,
                                 .role = i < kMaxFilesFollowed ? FileRole::kFollowed : FileRole::kLeft,
                                 .left_ns = kI});
  }
  ASSERT_TRUE(ValidCursor(c));
  EXPECT_LE(EncodeCursor(c).size(), kMaxCheckpointBytes) << EncodeCursor(c).size();
  // The copied last record is of role kLeft, so just the total number of records goes over its
  // limit.
  c.files.push_back(c.files.back());
  EXPECT_FALSE(ValidCursor(c));
}

TEST(StateFileTest, StreamLimit) {
  testutil::ScopedTempDir dir;
  Store store(dir.Path("state.json"));
  State state;
  for (int i = 0; i < 64; ++i) state.streams["s" + std::to_string(i)] = Cursor{};
  ASSERT_TRUE(store.Save(state));
  ASSERT_TRUE(store.Load());
  state.streams["s64"] = Cursor{};
  auto saved = store.Save(state);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "agent state identity is invalid");
  // Write 65 streams by hand: the load refuses them too.
  std::string text = "{\"version\":1,\"streams\":{";
  // The inner parentheses make a std::string before the comma is added; two plain literals could
  // not be joined with +. An empty object is a valid cursor of zeros, so only the count of 65 is
  // wrong.
  for (int i = 0; i < 65; ++i) text += (i ? "," : "") + ("\"s" + std::to_string(i)) + "\":{}";
  WriteMode(store.path(), text + "}}", 0600);
  auto loaded = store.Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "agent state identity is invalid");
}

TEST(StateFileTest, FileAndDirectoryPolicy) {
  testutil::ScopedTempDir dir;
  const std::string good = "{\"version\":1,\"streams\":{}}\n";
  // Both files hold valid text, so the mode alone condemns loose.json, and link.json fails for
  // being a link although its target is acceptable.
  WriteMode(dir.Path("loose.json"), good, 0640);
  WriteMode(dir.Path("real.json"), good, 0600);
  ASSERT_EQ(symlink(dir.Path("real.json").c_str(), dir.Path("link.json").c_str()), 0);
  for (const char* name : {"loose.json", "link.json"}) {
    auto opened = Open(dir.Path(name));
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().message(),
              "agent state must be a mode-0600 regular non-symlink file");
  }
  ASSERT_EQ(mkdir(dir.Path("shared").c_str(), 0750), 0);
  // mkdir applies the umask, and under 077 the directory would come out as 0700 and be accepted;
  // chmod forces the group bits.
  chmod(dir.Path("shared").c_str(), 0750);
  // No state file exists here. In a private directory that would be a fresh state, so the error
  // comes from the directory.
  auto shared = Open(dir.Path("shared/state.json"));
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(),
            "agent state directory must be private and must not be a symlink");
  for (const char* path : {"relative/state.json", "/a/../state.json", "/a/state.json/"}) {
    auto opened = Open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "agent state path must be absolute and clean");
  }
}

// Save looks at the type of what it replaces, not at its mode or content, whereas Open refuses a
// file that is not 0600.
TEST(StateFileTest, SaveReplacesOnlyRegularFiles) {
  testutil::ScopedTempDir dir;
  // A file of another mode is replaced by a 0600 file.
  WriteMode(dir.Path("state.json"), "old", 0644);
  Store store(dir.Path("state.json"));
  ASSERT_TRUE(store.Save(State{}));
  struct stat st;
  ASSERT_EQ(stat(dir.Path("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(mkdir(dir.Path("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.Path("state.json").c_str(), dir.Path("link").c_str()), 0);
  // A rename would replace the link itself rather than its target, so even a link to a valid file
  // is refused.
  for (const char* name : {"d", "link"}) {
    auto saved = Store(dir.Path(name)).Save(State{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "agent state destination is not a regular file");
  }
  // The temporary files were removed.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // Covers the refused saves as well as the successful one.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".state-")) << entry.path();
  }
}

}  // namespace
}  // namespace skelmir::agentstate
