/*
 * Drives the dashboard import over HTTP, from the upload form through the preview to the apply,
 * and checks the replies and the store. An Upload describes one form, MultipartBody turns it into
 * bytes, and Preview posts it under the same boundary. Apply then sends the draft id that a test
 * has read out of the review page, so a preview must come first. The fixture points TMPDIR at a
 * directory of its own during each test and expects it to be empty at the end, so a temporary file
 * left behind fails the test.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/url_query.h"
#include "httpserver/dashboard_testutil.h"
#include "httpserver/httpserver_testutil.h"
#include "observationprofile/starters.h"
#include "testutil/temp_dir.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;
using testing::Fields;

// Used for both the body and the Content-Type header. The text must not occur inside a part, as
// MultipartBody does not check for it.
constexpr char kBoundary[] = "----browserBoundaryQm9vdA";
constexpr char kNotBoth[] = "Choose a JSON file or paste JSON, not both.";
constexpr char kUsed[] = "dashboard import preview is unavailable or already used";

struct Upload {
  Fields text;
  // A file part under `file_field`, sent when `send_file` is set; a
  // browser with no file chosen sends filename="" and no bytes.
  bool send_file = false;
  std::string file_field = "dashboard_file";
  std::string filename = "bundle.json";
  std::string file;
  // Repeats the same file part and counts only with send_file set: a value of 1 sends two files.
  int extra_files = 0;
};

std::string MultipartBody(const Upload& upload) {
  std::string out;
  // Each part is a delimiter line, the headers, an empty line and the body. The disposition may
  // bring further header lines with it, which is how file parts add their Content-Type. Names go
  // in unescaped, so a test must not use quotes in them.
  auto part = [&](const std::string& disposition, const std::string& body) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + disposition +
           "\r\n\r\n" + body + "\r\n";
  };
  for (const auto& [name, value] : upload.text) part("name=\"" + name + "\"", value);
  for (int i = 0; i < (upload.send_file ? 1 + upload.extra_files : 0); ++i) {
    part("name=\"" + upload.file_field + "\"; filename=\"" + upload.filename +
             "\"\r\nContent-Type: application/json",
         upload.file);
  }
  // The two dashes after the boundary mark the end of the form.
  return out + "--" + kBoundary + "--\r\n";
}

class DashboardImportTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    // Uploads that do not fit in memory go here; every test ends with it
    // empty.
    const char* old = getenv("TMPDIR");
    // Copied before setenv runs, since changing the environment can invalidate the pointer. An
    // unset variable is stored as an empty string, which TearDown answers by unsetting it.
    old_tmpdir_ = old == nullptr ? "" : old;
    setenv("TMPDIR", uploads_.path().c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the process, so without this step later tests would inherit a
    // directory that is gone.
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    // EXPECT lets the base class clean up even when a file was left behind.
    EXPECT_TRUE(std::filesystem::is_empty(uploads_.path()));
    DashboardTest::TearDown();
  }

  static Fields TextFields(const Browser& b, const std::string& json) {
    // Tests change these fields by index, so the order matters: 0 is the organization, 1 the
    // token, 2 the JSON.
    return {{"organization_id", b.organization_id},
            {"csrf_token", CSRF(b, websec::kPurposeDashboardsManage)},
            {"dashboard_json", json}};
  }
  httpcore::ClientResponse Preview(const Browser& b, const Upload& upload,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return PostForm("/app/dashboards/import/preview/", b, MultipartBody(upload),
                    [&] {
                      // The header must name the boundary that MultipartBody wrote, or the server
                      // could not split the parts. The list is the function's own copy, so the
                      // caller's stays as it was.
                      headers.insert(headers.begin(),
                                     {"Content-Type", std::string("multipart/form-data; boundary=") +
                                                          kBoundary});
                      return headers;
                    }());
  }
  httpcore::ClientResponse PreviewPasted(const Browser& b, const std::string& json) {
    // With send_file left false there is no file part at all, not even an empty one.
    return Preview(b, {.text = TextFields(b, json)});
  }
  httpcore::ClientResponse Apply(const Browser& b, const std::string& draft_id) {
    return PostForm("/app/dashboards/import/apply/", b,
                    ManageForm(b, b.organization_id, {{"draft_id", draft_id}}));
  }
  // A second session of the same user.
  Browser SignInAgain(const Browser& b, const std::string& username) {
    // The copy keeps the user and organization; only the session token and its cookie are replaced
    // below.
    Browser again = b;
    auto res = Do({"POST", "/api/v1/session", {{"Origin", testing::kOrigin}},
                   "{\"identifier\":\"" + username + "\",\"password\":\"" + testing::kPassword +
                       "\"}"});
    std::string line = res.headers.Get("Set-Cookie");
    size_t eq = line.find('=');
    // Takes the text between the first equals sign and the first semicolon. For "sid=abc; Path=/"
    // these are at 3 and 7, so 7 - 3 - 1 = 3 characters from position 4 give "abc".
    again.session_token = line.substr(eq + 1, line.find(';') - eq - 1);
    again.cookie = std::string(kSessionCookieName) + "=" + again.session_token;
    return again;
  }

  static observationprofile::Starter FirstStarter() {
    return observationprofile::Starters().front();
  }

  testutil::ScopedTempDir uploads_;
  std::string old_tmpdir_;
};

TEST_F(DashboardImportTest, PreviewThenApplyOnce) {
  Browser alice = SignIn("alice");
  auto starter = FirstStarter();
  const std::string slug = starter.bundle.dashboard.slug;

  auto page = Get("/app/dashboards/import/?organization=" + alice.organization_id, alice);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("enctype=\"multipart/form-data\""), std::string::npos);
  EXPECT_NE(page.body.find("<title>Import dashboard \u2014 Dovrane Skelmir</title>"),
            std::string::npos);

  // White space around the JSON value must not count as a second value or as a syntax error.
  auto review = PreviewPasted(alice, "\n " + starter.bundle.ToJSON() + "\n");
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_NE(review.body.find("<title>Review dashboard import \u2014 Dovrane Skelmir</title>"),
            std::string::npos);
  EXPECT_NE(review.body.find("<dl><dt>URL</dt><dd><code>" + slug + "</code></dd><dt>Widgets</dt><dd>" +
                             std::to_string(starter.bundle.dashboard.widgets.size()) +
                             "</dd><dt>Shared queries</dt><dd>" +
                             std::to_string(starter.bundle.saved_queries.size()) + "</dd></dl>"),
            std::string::npos)
      << review.body;
  // The slug is free, so the review must not warn about a changed one.
  EXPECT_EQ(review.body.find("The requested URL is already in use."), std::string::npos);
  // The id is read from the page's form, the way a browser would send it back.
  std::string draft = testing::FormValue(review.body, "draft_id");
  ASSERT_FALSE(draft.empty());
  // Nothing exists before the confirmation.
  EXPECT_FALSE(store_->Dashboard(base::Context(), alice.organization_id, slug).has_value());

  auto applied = Apply(alice, draft);
  ASSERT_EQ(applied.status, 303) << applied.body;
  std::string location = applied.headers.Get("Location");
  // The notice value is not known beforehand, so the location is compared only up to it.
  ASSERT_TRUE(location.starts_with("/app/dashboards/" + slug + "/?organization=" +
                                   alice.organization_id + "&notice="))
      << location;
  auto stored = store_->Dashboard(base::Context(), alice.organization_id, slug);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->panels.size(), starter.bundle.dashboard.widgets.size());

  // The notice is decoded from the redirect and encoded again to show that the dashboard index
  // accepts it and prints its text.
  auto query = base::ParseUrlQuery(location.substr(location.find('?') + 1));
  auto index = Get("/app/dashboards/?organization=" + alice.organization_id +
                       "&notice=" + base::QueryEscape((*query)["notice"].front()),
                   alice);
  EXPECT_NE(index.body.find("Dashboard imported from the validated JSON preview."),
            std::string::npos);

  // The draft was used up by the first apply. The error page has an empty text area, because the
  // apply form does not carry the JSON.
  auto again = Apply(alice, draft);
  EXPECT_EQ(again.status, 422);
  EXPECT_NE(again.body.find("<h2>Import not ready</h2><p>" + std::string(kUsed) + "</p>"),
            std::string::npos);
  EXPECT_NE(again.body.find("maxlength=\"1048576\"></textarea>"), std::string::npos);
}

TEST_F(DashboardImportTest, ATakenSlugPreviewsTheNextFreeOne) {
  Browser alice = SignIn("alice");
  auto starter = FirstStarter();
  const std::string slug = starter.bundle.dashboard.slug;
  // The slug has to be taken before the preview, since that is where the next free one is chosen
  // and shown. Applying the draft must then create exactly the slug that was promised.
  AddDashboard(alice, slug);

  auto review = PreviewPasted(alice, starter.bundle.ToJSON());
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_NE(review.body.find("<div class=\"notice\" role=\"status\"><strong>The requested URL is "
                             "already in use.</strong> This import will create <code>" +
                             slug + "-2</code> instead of <code>" + slug + "</code>.</div>"),
            std::string::npos)
      << review.body;
  ASSERT_EQ(Apply(alice, testing::FormValue(review.body, "draft_id")).status, 303);
  EXPECT_TRUE(store_->Dashboard(base::Context(), alice.organization_id, slug + "-2").has_value());
}

TEST_F(DashboardImportTest, AVersionOneBundleCountsItsPanelsAsWidgets) {
  Browser alice = SignIn("alice");
  // The three panels share one saved query, so the expected counts, 3 and 1, differ and a mix-up
  // of the two would show.
  auto review = PreviewPasted(
      alice,
      R"({"version":1,"dashboard":{"slug":"legacy","name":"Legacy","panels":[)"
      R"({"id":"p1","position":0,"title":"Errors","visualization":"table","saved_query_id":"errors"},)"
      R"({"id":"p2","position":1,"title":"Recent","visualization":"table","saved_query_id":"errors"},)"
      R"({"id":"p3","position":2,"title":"All","visualization":"table","saved_query_id":"errors"}]},)"
      R"("saved_queries":[{"id":"errors","name":"Errors","query":"logs | limit 10"}]})");
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_NE(review.body.find("<dt>Widgets</dt><dd>3</dd><dt>Shared queries</dt><dd>1</dd>"),
            std::string::npos);
}

TEST_F(DashboardImportTest, ChoosesBetweenFileAndPastedText) {
  Browser alice = SignIn("alice");
  const std::string json = FirstStarter().bundle.ToJSON();
  struct Case {
    std::string name;
    bool send_file;
    std::string filename, file, pasted;
    int status;
  };
  // Blank text counts as not given on either side, so only two non-blank inputs conflict. "No file
  // chosen" sends a part with an empty name and no bytes, while "no file part" leaves it out.
  const Case cases[] = {
      {"file only", true, "bundle.json", json, "", 200},
      {"file and blank paste", true, "bundle.json", json, " \n\t", 200},
      {"blank file and paste", true, "blank.json", "  \n", json, 200},
      {"no file chosen", true, "", "", json, 200},
      {"no file part", false, "", "", json, 200},
      {"both", true, "bundle.json", json, json, 422},
  };
  for (const Case& c : cases) {
    Upload upload{.text = TextFields(alice, c.pasted),
                  .send_file = c.send_file,
                  .filename = c.filename,
                  .file = c.file};
    auto res = Preview(alice, upload);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status == 422) {
      EXPECT_NE(res.body.find(kNotBoth), std::string::npos) << c.name;
      // The token must come back with the error, or the corrected form could not be sent.
      EXPECT_NE(testing::FormValue(res.body, "csrf_token"), "");
    }
  }
}

TEST_F(DashboardImportTest, RefusedBundlesShowTheReaderOrStoreText) {
  Browser alice = SignIn("alice");
  std::string json = FirstStarter().bundle.ToJSON();
  std::string unknown = json;
  // Inserted right behind the opening brace, so the text stays valid JSON and the unknown key is
  // the one thing to refuse.
  unknown.insert(1, "\"extra\":1,");
  std::string no_widgets_slug = json;
  const std::string slug_field = "\"slug\":\"" + FirstStarter().bundle.dashboard.slug + "\"";
  // Changes the slug alone, so the JSON still reads well and the definition check has to refuse
  // it. If ToJSON wrote the field in another form, find would return npos and replace would throw.
  no_widgets_slug.replace(no_widgets_slug.find(slug_field), slug_field.size(), "\"slug\":\"Bad\"");
  struct Case {
    std::string input, message;
  };
  // The messages tell the stages apart: no value or a second value, then unreadable JSON or an
  // unknown key, then a definition that reads well but breaks a rule.
  const Case cases[] = {
      {"", "dashboard import must contain one JSON value no larger than 1 MiB"},
      {json + json, "dashboard import must contain one JSON value"},
      {unknown, "dashboard import JSON is invalid"},
      {"{\"version\":2", "dashboard import JSON is invalid"},
      {no_widgets_slug, "dashboard import definition is invalid"},
  };
  for (const Case& c : cases) {
    auto res = PreviewPasted(alice, c.input);
    EXPECT_EQ(res.status, 422) << c.message;
    EXPECT_NE(res.body.find("<h2>Import not ready</h2><p>" + c.message + "</p>"),
              std::string::npos)
        << c.message << ": " << res.body.substr(0, 2000);
  }
  // The text comes back for correction, escaped; a file's as well.
  auto res = Preview(alice, {.text = TextFields(alice, ""), .send_file = true, .file = "<x>"});
  EXPECT_NE(res.body.find("maxlength=\"1048576\">&lt;x&gt;</textarea>"), std::string::npos);
}

TEST_F(DashboardImportTest, FilesUpToOneMebibyteAreRead) {
  Browser alice = SignIn("alice");
  std::string json = FirstStarter().bundle.ToJSON();
  // Trailing spaces bring the file to exactly 1048576 bytes without changing its meaning. The
  // starter must be smaller than that, or the unsigned subtraction would wrap.
  std::string exact = json + std::string(1048576 - json.size(), ' ');
  auto res = Preview(alice, {.text = TextFields(alice, ""), .send_file = true, .file = exact});
  EXPECT_EQ(res.status, 200) << res.body.substr(0, 500);

  // One byte more is too large; a long paste beside it pushes the file
  // out of memory into a temporary file, which is gone afterwards.
  Upload over{.text = TextFields(alice, std::string(100000, 'p')),
              .send_file = true,
              .file = exact + " "};
  // The paste and the file come to 100000 + 1048577 = 1148577 bytes. That is above the memory
  // limit of 1114112 but below the body limit of 1179648, so the reply is about the file and not
  // the form.
  res = Preview(alice, over);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, testing::Problem("dashboard import file is too large", 413));
  // Checked right after the reply, which shows that the file goes with the request and not at some
  // later cleanup.
  EXPECT_TRUE(std::filesystem::is_empty(uploads_.path()));
}

TEST_F(DashboardImportTest, MalformedUploadsAreRefusedBeforeTheToken) {
  Browser alice = SignIn("alice");
  Browser rita = SignIn("rita");
  // A viewer can belong to the organization without being allowed to manage its dashboards.
  AddMember(alice, "rita", rita, "organization.viewer");
  const std::string json = FirstStarter().bundle.ToJSON();
  Fields forged = TextFields(alice, json);
  // The malformed rows carry this forged token on purpose. If the token were checked first, they
  // would get the 403 of the last row instead of their own error.
  forged[1].second = "forged";
  const std::string form_invalid = testing::Problem("dashboard import form is invalid", 400);

  struct Case {
    std::string name;
    Upload upload;
    std::string want;
  };
  std::vector<Case> cases = {
      {"extra text field", {.text = [&] {
                              // All three required fields are there once, so it is the count of
                              // field names, now 4, that refuses the form.
                              Fields f = forged;
                              f.push_back({"csrf_token_2", "x"});
                              return f;
                            }()},
       form_invalid},
      {"repeated field", {.text = [&] {
                            // The number of distinct names is still 3 here, so the refusal has to
                            // come from the field having two values.
                            Fields f = forged;
                            f.push_back({"organization_id", alice.organization_id});
                            return f;
                          }()},
       form_invalid},
      {"missing paste area", {.text = {forged[0], forged[1]}}, form_invalid},
      {"empty organization", {.text = {{"organization_id", ""}, forged[1], forged[2]}},
       form_invalid},
      {"other file field",
       {.text = forged, .send_file = true, .file_field = "other", .file = json},
       form_invalid},
      {"two files",
       {.text = forged, .send_file = true, .file = json, .extra_files = 1},
       testing::Problem("dashboard import file is invalid", 400)},
      {"file over a mebibyte",
       {.text = forged, .send_file = true, .file = std::string(1048577, ' ')},
       testing::Problem("dashboard import file is too large", 413)},
      {"forged token", {.text = forged}, testing::Problem("valid dashboard import form required", 403)},
  };
  for (const Case& c : cases) {
    auto res = Preview(alice, c.upload);
    EXPECT_EQ(res.body, c.want) << c.name;
  }

  // Not multipart at all, or larger than the body limit.
  auto plain = PostForm("/app/dashboards/import/preview/", alice,
                        ManageForm(alice, alice.organization_id, {{"dashboard_json", json}}));
  EXPECT_EQ(plain.body, form_invalid);
  // The pasted text alone is as large as the whole body may be, so the framing and the other
  // fields push it over.
  auto huge = Preview(alice, {.text = TextFields(alice, std::string(1179648, 'x'))});
  EXPECT_EQ(huge.body, form_invalid);

  // Well-formed uploads: the token and origin, then the permission.
  auto cross_site = Preview(alice, {.text = TextFields(alice, json)},
                            {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross_site.body, testing::Problem("valid dashboard import form required", 403));
  // The fields hold a token that belongs to alice's session, but the request comes without a
  // session to check it against.
  auto signed_out = Preview(Browser{}, {.text = TextFields(alice, json)});
  EXPECT_EQ(signed_out.body, testing::Problem("valid dashboard import form required", 403));
  Fields reader = TextFields(rita, json);
  // The token is rita's own and valid for her session. With only the organization changed, the
  // refusal has to come from the missing permission.
  reader[0].second = alice.organization_id;
  EXPECT_EQ(Preview(rita, {.text = reader}).body,
            testing::Problem("dashboard management denied", 403));
  auto page = Get("/app/dashboards/import/?organization=" + alice.organization_id, rita);
  EXPECT_EQ(page.body, testing::Problem("dashboard management denied", 403));
  // None of the refused requests may have created a dashboard, although several carried a valid
  // bundle.
  EXPECT_TRUE(store_->Dashboards(base::Context(), alice.organization_id)->empty());
}

TEST_F(DashboardImportTest, ADraftBelongsToTheSessionThatPreviewedIt) {
  Browser alice = SignIn("alice");
  auto review = PreviewPasted(alice, FirstStarter().bundle.ToJSON());
  std::string draft = testing::FormValue(review.body, "draft_id");
  ASSERT_FALSE(draft.empty());

  // Same user and organization, but another session token, so nothing except the session can cause
  // the refusal.
  Browser other_session = SignInAgain(alice, "alice");
  // Apply builds the form for the new session, so it passes the token check and the store is what
  // refuses the draft, with 422 and not 403.
  auto res = Apply(other_session, draft);
  EXPECT_EQ(res.status, 422);
  EXPECT_NE(res.body.find("dashboard import preview expired or no longer matches this session"),
            std::string::npos);
  // An id that no preview has handed out is refused with the same status.
  EXPECT_EQ(Apply(alice, "dashboard-draft_AAAAAAAAAAAAAAAAAAAAAAAA").status, 422);
  // Still there for its own session.
  EXPECT_EQ(Apply(alice, draft).status, 303);
}

}  // namespace
}  // namespace skelmir::httpserver
