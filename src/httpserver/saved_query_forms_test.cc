/*
 * Posts the two saved-query forms as a signed-in user, then checks the answer and what the store
 * holds afterwards. Typed and Built return complete, acceptable forms; the refusal cases change
 * one thing in them through With or Without, so a refusal can be traced to that change. Post sends
 * the fields, and Saved reads the organization's queries back from the store directly, past the
 * pages.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "httpserver/page_testutil.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;
using testing::FormBody;
using testing::Problem;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Signs alice in before each test; her organization and her token are the defaults the helpers
// use.
class SavedQueryFormsTest : public testing::PageTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because SignIn and the store belong to it.
    PageTest::SetUp();
    alice_ = SignIn("alice");
  }

  // These are exactly the five fields CreateSavedQuery asks for. The token is made for managing
  // dashboards, the purpose this form is checked against.
  Fields Typed(const std::string& query) {
    return {{"organization_id", alice_.organization_id},
            {"csrf_token", CSRF(alice_, websec::kPurposeDashboardsManage)},
            {"name", "Slow routes"},
            {"description", "Requests above a second."},
            {"query", query}};
  }

  // Carries all fourteen fields of the builder form. aggregate_field is sent although it is empty:
  // the form check wants it present, and count needs no field.
  Fields Built() {
    return {{"organization_id", alice_.organization_id},
            {"csrf_token", CSRF(alice_, websec::kPurposeDashboardsManage)},
            {"name", "Errors by route"},
            {"description", "Server errors in five-minute buckets."},
            {"signal", "logs"},
            {"filter_field", "status"},
            {"filter_operator", ">="},
            {"filter_value", "500"},
            {"window", "6h"},
            {"aggregate", "count"},
            {"aggregate_field", ""},
            {"group_by", "route"},
            {"bucket", "5m"},
            {"limit", "250"}};
  }

  // Works on a copy and replaces the value of a field that is already there. A name the form lacks
  // changes nothing, so an extra field has to be appended by hand.
  static Fields With(Fields fields, const std::string& name, const std::string& value) {
    for (auto& [have, old] : fields) {
      if (have == name) old = value;
    }
    return fields;
  }

  // Drops the field altogether, which differs from sending it empty.
  static Fields Without(Fields fields, const std::string& name) {
    std::erase_if(fields, [&](const auto& field) { return field.first == name; });
    return fields;
  }

  // Without a browser the form is sent as alice.
  httpcore::ClientResponse Post(const std::string& path, const Fields& fields,
                                const Browser* browser = nullptr) {
    return PostForm(path, browser ? *browser : alice_, FormBody(fields));
  }

  std::vector<storage::SavedQuery> Saved() {
    auto saved = store_->SavedQueries(base::Context(), alice_.organization_id);
    EXPECT_TRUE(saved.has_value());
    // A failed read has already failed the test above; the empty list keeps callers from reading a
    // missing result.
    return saved ? *saved : std::vector<storage::SavedQuery>{};
  }

  Browser alice_;
};

// The spaces at both ends of the text are deliberate: they must come back unchanged, so the
// handler neither trims nor reformats a typed query.
TEST_F(SavedQueryFormsTest, TypedQueryIsSavedAsSubmitted) {
  auto res = Post("/app/queries/", Typed("  logs | where duration > 1s | window 1h | limit 20 "));
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.headers.Get("Location"),
            "/app/?organization=" + alice_.organization_id + "#saved-work");
  auto saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].name, "Slow routes");
  EXPECT_EQ(saved[0].description, "Requests above a second.");
  EXPECT_EQ(saved[0].query, "  logs | where duration > 1s | window 1h | limit 20 ");
  EXPECT_EQ(saved[0].created_by, alice_.user_id);
  EXPECT_TRUE(saved[0].scope.project_id.empty());
  // Saving publishes no live refresh.
  EXPECT_TRUE(publisher_.published().empty());
}

// Shows how the choices map to text: the filter value 500 becomes a quoted string, an empty
// aggregate_field gives count(), and the 5m bucket becomes window(5m) inside summarize, apart from
// the 6h window of the query.
TEST_F(SavedQueryFormsTest, AssistedChoicesAreSavedAsBuiltText) {
  auto res = Post("/app/queries/builder/", Built());
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.headers.Get("Location"),
            "/app/?organization=" + alice_.organization_id + "#saved-work");
  auto saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].query,
            "logs | where status >= \"500\" | window 6h | summarize count() by route, "
            "window(5m) | limit 250");
  EXPECT_EQ(saved[0].name, "Errors by route");
}

// The cases stop at different stages. A wrong set of fields, an empty organization or a token of
// another purpose fails the form check with 403, and an unknown organization answers 400. Choices
// the builder cannot use answer "assisted query rejected". A bad name, description or query text
// gets as far as the store and answers "saved query rejected".
TEST_F(SavedQueryFormsTest, RefusedValuesAnswerProblems) {
  struct Case {
    const char* name;
    const char* path;
    Fields fields;
    int status;
    const char* title;
  };
  const Case cases[] = {
      {"description with a line break", "/app/queries/",
       With(Typed("logs | window 1h | limit 50"), "description", "two\nlines"), 422,
       "saved query rejected"},
      {"name too long", "/app/queries/",
       With(Typed("logs | window 1h | limit 50"), "name", std::string(129, 'n')), 422,
       "saved query rejected"},
      {"text that does not parse", "/app/queries/", Typed("logs | explode"), 422,
       "saved query rejected"},
      {"leading zero limit", "/app/queries/builder/", With(Built(), "limit", "07"), 422,
       "assisted query rejected"},
      {"regex comparison", "/app/queries/builder/", With(Built(), "filter_operator", "=~"), 422,
       "assisted query rejected"},
      {"built text with a bad name", "/app/queries/builder/", With(Built(), "name", "a\rb"), 422,
       "saved query rejected"},
      {"present field left out", "/app/queries/builder/", Without(Built(), "bucket"), 403,
       "valid dashboard form required"},
      {"empty organization", "/app/queries/", With(Typed("logs"), "organization_id", ""), 403,
       "valid dashboard form required"},
      {"extra field", "/app/queries/",
       [&] {
         // The builder form has a "signal" field but the typed form does not, so an otherwise
         // complete form is refused for carrying it.
         Fields f = Typed("logs");
         f.emplace_back("signal", "logs");
         return f;
       }(),
       403, "valid dashboard form required"},
      {"token of another purpose", "/app/queries/",
       With(Typed("logs"), "csrf_token", CSRF(alice_, websec::kPurposeQueryExecute)), 403,
       "valid dashboard form required"},
      {"unknown organization", "/app/queries/",
       With(Typed("logs"), "organization_id", "org_unknown"), 400, "invalid organization"},
  };
  for (const Case& c : cases) {
    auto res = Post(c.path, c.fields);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.name;
  }
  // One check after the loop covers all cases: none of them may have left a query behind.
  EXPECT_TRUE(Saved().empty());
}

// Bob's token is his own and valid for this purpose, while the form still names alice's
// organization. The request thus passes the form check, and the refusal comes from his missing
// rights there, as the different title shows.
TEST_F(SavedQueryFormsTest, OtherOrganizationsCannotBeManaged) {
  Browser bob = SignIn("bob");
  Fields fields = With(Typed("logs | window 1h | limit 50"), "csrf_token",
                       CSRF(bob, websec::kPurposeDashboardsManage));
  auto res = Post("/app/queries/", fields, &bob);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, Problem("dashboard management denied", 403));
  // Saved reads alice's organization, the one bob tried to write to.
  EXPECT_TRUE(Saved().empty());
}

}  // namespace
}  // namespace skelmir::httpserver
