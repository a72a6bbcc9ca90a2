/*
 * Exercises saving, reading and listing of saved queries against a real store in a temporary
 * directory. The tests cover input limits, what is written on create, name uniqueness, competing
 * updates and the checks made on stored rows. Several of them go around the store and read or
 * alter the control database directly with QueryControl, to compare raw columns or to damage a row
 * that the store must then refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "query/parse.h"
#include "storage/records_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using testing::QueryControl;
using testing::QueryInput;
using testing::TestNow;

class SavedQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::OpenStore(dir_.path()); }
  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store closes before its directory is removed.
  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(SavedQueryTest, InputLimits) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SavedQueryInput&);
    const char* message;  // nullptr: saved
  };
  // Limits are tested on both sides where the accepted side matters: a 128-byte name and a
  // 1024-byte description are saved, and one byte more is refused. The scope cases show that a
  // service needs an environment and an environment needs a project.
  const Case cases[] = {
      {"128-byte name", [](SavedQueryInput& in) { in.name = std::string(128, 'n'); }, nullptr},
      {"129-byte name", [](SavedQueryInput& in) { in.name = std::string(129, 'n'); },
       "saved query input is invalid"},
      {"empty name", [](SavedQueryInput& in) { in.name.clear(); }, "saved query input is invalid"},
      {"line feed in name", [](SavedQueryInput& in) { in.name = "a\nb"; },
       "saved query input is invalid"},
      {"line feed in description", [](SavedQueryInput& in) { in.description = "a\nb"; },
       "saved query input is invalid"},
      {"1024-byte description",
       [](SavedQueryInput& in) { in.description = std::string(1024, 'd'); }, nullptr},
      {"1025-byte description",
       [](SavedQueryInput& in) { in.description = std::string(1025, 'd'); },
       "saved query input is invalid"},
      {"full scope", [](SavedQueryInput& in) { in.scope = {"p", "e", "s"}; }, nullptr},
      {"environment without project", [](SavedQueryInput& in) { in.scope = {"", "e", ""}; },
       "saved query input is invalid"},
      {"service without environment", [](SavedQueryInput& in) { in.scope = {"p", "", "s"}; },
       "saved query input is invalid"},
      {"bad actor", [](SavedQueryInput& in) { in.actor_user_id = "a b"; },
       "saved query input is invalid"},
      {"row cap 0", [](SavedQueryInput& in) { in.max_rows = 0; }, "saved query input is invalid"},
      {"row cap 100001", [](SavedQueryInput& in) { in.max_rows = 100001; },
       "saved query input is invalid"},
      {"parse failure", [](SavedQueryInput& in) { in.query = "nonsense"; }, "saved query: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case its own name, since a repeated name within org-1 would be
    // refused for a reason the case is not about.
    SavedQueryInput in = QueryInput("org-1", "q" + std::to_string(n++));
    c.change(in);
    auto saved = store_->SaveQuery(Context(), in, TestNow());
    if (c.message == nullptr) {
      EXPECT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message();
    } else {
      ASSERT_FALSE(saved.has_value()) << c.name;
      // Compares only the start of the message, because a parse failure puts its own detail after
      // "saved query: ".
      EXPECT_EQ(saved.error().message().rfind(c.message, 0), 0u)
          << c.name << ": " << saved.error().message();
    }
  }
  // The input is fine here; it is the default-constructed time that gets the save refused.
  EXPECT_FALSE(store_->SaveQuery(Context(), QueryInput("org-1", "x"), base::Time()).has_value());
}

TEST_F(SavedQueryTest, CreateKeepsTextAndCanonicalTree) {
  SavedQueryInput in = QueryInput("org-1", "errors");
  // The leading blanks and the line feed must come back byte for byte, although the tree equals
  // that of the trimmed text.
  in.query = "  logs | where level == error\n";
  in.expected_revision = 7;  // ignored on create
  in.scope = {"p", "e", ""};
  auto saved = store_->SaveQuery(Context(), in, TestNow());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->revision, 1);
  EXPECT_EQ(saved->query, in.query);
  // The text names no limit, so this is the default one.
  EXPECT_EQ(saved->ast.limit, 100);
  EXPECT_EQ(saved->scope, in.scope);
  EXPECT_TRUE(saved->created_at.Equal(TestNow()));
  // The id is the 6 characters of "query_" plus 24 more, 30 in all, and the tail from index 6 may
  // use only letters, digits, '-' and '_'.
  ASSERT_EQ(saved->id.size(), std::string("query_").size() + 24);
  EXPECT_EQ(saved->id.rfind("query_", 0), 0u);
  EXPECT_EQ(saved->id.substr(6).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The expected JSON comes from a separate parse of the trimmed text, so the stored column is
  // compared with the parser's own output and not with a literal.
  auto tree = query::Parse("logs | where level == error", 1000);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT query_text||'|'||ast_json FROM saved_queries"),
            std::vector<std::string>{in.query + "|" + tree->ToJson()});
}

// SaveQuery ends by reading the row back through the decoder, so a text and tree that the
// stored-row check would reject already fail at the save.
TEST_F(SavedQueryTest, ReadsBackAwkwardSaves) {
  // Saved under a row cap below 100: the tree's default limit is the cap.
  SavedQueryInput small = QueryInput("org-1", "small");
  small.query = "logs";
  // The cap is not a stored column. The read must therefore accept limit 20 for the text "logs"
  // without being told where the 20 came from.
  small.max_rows = 20;
  auto saved = store_->SaveQuery(Context(), small, TestNow());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->ast.limit, 20);
  // A text that fits the parser's limit only without its surrounding blanks.
  SavedQueryInput padded = QueryInput("org-1", "padded");
  // 8200 blanks, 15 characters of query and 8200 line feeds make 16415 bytes.
  padded.query = std::string(8200, ' ') + "logs | limit 10" + std::string(8200, '\n');
  saved = store_->SaveQuery(Context(), padded, TestNow());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->query, padded.query);
  // Listing decodes both rows again, so it would fail if either were unreadable.
  auto listed = store_->SavedQueries(Context(), "org-1");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(SavedQueryTest, NamesAreUniquePerOrganization) {
  ASSERT_TRUE(store_->SaveQuery(Context(), QueryInput("org-1", "b"), TestNow()).has_value());
  ASSERT_TRUE(store_->SaveQuery(Context(), QueryInput("org-1", "a"), TestNow()).has_value());
  // The clash surfaces as a failed INSERT, which SaveQuery reports with its general create
  // message.
  auto dup = store_->SaveQuery(Context(), QueryInput("org-1", "b"), TestNow());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "create saved query");
  EXPECT_TRUE(store_->SaveQuery(Context(), QueryInput("org-2", "b"), TestNow()).has_value());
  auto listed = store_->SavedQueries(Context(), "org-1");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // "b" was saved first, so this order comes from the sort by name and not from insertion.
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_EQ((*listed)[1].name, "b");
  // The id is real but belongs to org-1, and asking under org-2 must not reveal that it exists.
  auto other = store_->SavedQuery(Context(), "org-2", (*listed)[0].id);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "saved query not found");
  EXPECT_EQ(store_->SavedQueries(Context(), "").error().message(),
            "invalid organization identifier");
}

TEST_F(SavedQueryTest, UpdatesNeedTheCurrentRevision) {
  auto saved = store_->SaveQuery(Context(), QueryInput("org-1", "q"), TestNow());
  ASSERT_TRUE(saved.has_value());
  SavedQueryInput update = QueryInput("org-1", "q2");
  update.id = saved->id;
  update.expected_revision = 1;
  update.actor_user_id = "user-2";
  base::Time later = TestNow().Add(base::kMinute);
  // Two writers at revision 1: exactly one wins.
  std::vector<std::string> outcomes(2);
  {
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
      writers.emplace_back([&, i] {
        auto r = store_->SaveQuery(Context(), update, later);
        outcomes[i] = r ? "ok" : r.error().message();
      });
    }
    for (auto& t : writers) t.join();
  }
  // Either thread may win, so the outcomes are sorted before they are compared.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "saved query revision conflict"}));
  auto read = store_->SavedQuery(Context(), "org-1", saved->id);
  ASSERT_TRUE(read.has_value());
  // Revision 2 and not 3 shows that the losing writer changed nothing.
  EXPECT_EQ(read->revision, 2);
  EXPECT_EQ(read->name, "q2");
  EXPECT_EQ(read->created_by, "user-1");
  EXPECT_EQ(read->updated_by, "user-2");
  EXPECT_TRUE(read->updated_at.Equal(later));

  // An id without a row matches no UPDATE, so it is reported as a conflict and not as missing.
  update.id = "query_missing";
  EXPECT_EQ(store_->SaveQuery(Context(), update, later).error().message(),
            "saved query revision conflict");
  update.id = saved->id;
  // Revision 0 is turned down by the input check, before the UPDATE is reached.
  update.expected_revision = 0;
  EXPECT_EQ(store_->SaveQuery(Context(), update, later).error().message(),
            "saved query revision input is invalid");
}

TEST_F(SavedQueryTest, StoredRowsAreChecked) {
  auto saved = store_->SaveQuery(Context(), QueryInput("org-1", "q"), TestNow());
  ASSERT_TRUE(saved.has_value());
  struct Case {
    const char* sql;
    const char* message;
  };
  // Each statement breaks one thing in an otherwise good row, so the message tells which check
  // caught it. The last one is a well-formed time that lies before the creation time.
  const Case cases[] = {
      {"UPDATE saved_queries SET query_text='logs | limit 11'",
       "stored saved query AST does not match query text"},
      {"UPDATE saved_queries SET ast_json='{'", "stored saved query AST is invalid"},
      {"UPDATE saved_queries SET name=''", "stored saved query is invalid"},
      {"UPDATE saved_queries SET created_at='yesterday'",
       "stored saved query created time is invalid"},
      {"UPDATE saved_queries SET updated_at='2000-01-01T00:00:00Z'",
       "stored saved query updated time is invalid"},
  };
  for (const Case& c : cases) {
    // There is no WHERE clause because the table holds a single row at this point.
    QueryControl(dir_.path(), c.sql);
    auto read = store_->SavedQuery(Context(), "org-1", saved->id);
    ASSERT_FALSE(read.has_value()) << c.sql;
    EXPECT_EQ(read.error().message(), c.message) << c.sql;
    EXPECT_EQ(store_->SavedQueries(Context(), "org-1").error().message(), c.message);
    // The damaged row is replaced so that the next case starts from a good one. The new row has a
    // new id, which is why saved is assigned again.
    QueryControl(dir_.path(), "DELETE FROM saved_queries");
    saved = store_->SaveQuery(Context(), QueryInput("org-1", "q"), TestNow());
    ASSERT_TRUE(saved.has_value());
  }
}

}  // namespace
}  // namespace skelmir::storage
