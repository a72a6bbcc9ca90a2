/*
 * Runs EnrollAndStore against a local TLS server with a real temporary directory, and checks the
 * returned result, the file and the requests together. A file already present at the target path
 * is what makes storing fail and sets off the revocation.
 */
#include "agentclient/enroll_store.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agentclient/tls_server_testutil.h"
#include "testutil/temp_dir.h"

namespace skelmir::agentclient {
namespace {

using testing::CapturedRequest;
using testing::HttpAnswer;
using testing::TlsServer;

const std::string kToken = "skle1." + std::string(64, 'b');
const std::string kCredential = "skl1.web-02." + std::string(64, 'f');

// A file that cannot be opened gives an empty string, which fails the comparisons below.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EnrollAndStoreTest, WritesCredentialOrRevokes) {
  struct Case {
    bool file_exists;
    int revoke_status;
    std::string want;  // empty: success
  };
  // The status 0 in the first case is never sent, since a successful write leads to no DELETE.
  const Case cases[] = {
      {false, 0, ""},
      {true, 204, "; enrolled source was revoked"},
      {true, 500,
       "; automatic source revocation also failed: source revocation returned HTTP 500"},
  };
  for (const Case& c : cases) {
    TlsServer server([&](const CapturedRequest& r) {
      if (r.method == "DELETE") return HttpAnswer(c.revoke_status, "");
      return HttpAnswer(201, "{\"source_id\":\"web-02\",\"credential\":\"" + kCredential + "\"}");
    });
    testutil::ScopedTempDir dir;
    std::string path = dir.Path("agent.credential");
    // The temporary stream closes at the end of the statement, so "old" is on disk before
    // enrollment starts.
    if (c.file_exists) std::ofstream(path) << "old";
    auto got = EnrollAndStore(base::Context::Background(), server.origin(), kToken, path,
                              Transport{.ca_file = server.ca_file()});
    auto requests = server.requests();
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "web-02");
      EXPECT_EQ(ReadAll(path), "{\"credential\":\"" + kCredential + "\"}\n");
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      // The mask includes the set-ID and sticky bits, so the mode must be exactly 0600.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    ASSERT_FALSE(got);
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with("persist enrolled credential: create secret output: ")) << msg;
    EXPECT_TRUE(msg.ends_with(c.want)) << msg;
    // The secret must not leak into the error text, which may end up in logs.
    EXPECT_EQ(msg.find(kCredential), std::string::npos);
    EXPECT_EQ(ReadAll(path), "old");
    // Enrollment came first, then one revocation authorised by the new credential.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer " + kCredential);
  }
}

}  // namespace
}  // namespace skelmir::agentclient
