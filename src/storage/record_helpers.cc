/*
 * Checks and converts the values that the record stores write to and read from the control
 * database. On a save, ValidateSavedQueryInput tests the fields before it parses the query. On a
 * read, CheckStoredQuery parses the text again and compares it with the tree that HydrateSavedAST
 * decodes. Failures come back as false or as an error result, and no state is kept between calls.
 */
#include "storage/record_helpers.h"

#include <utility>

#include "base/text.h"
#include "model/identifier.h"
#include "query/parse.h"

namespace skelmir::storage {

bool BoundedText(std::string_view text, size_t max_bytes, bool allow_empty) {
  if (text.empty()) return allow_empty;
  if (text.size() > max_bytes || !base::ValidUTF8(text)) return false;
  // The length 3 is needed because the set starts with NUL: a view built from the bare literal
  // would end there, be empty and match nothing.
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool ValidResourceScope(const ResourceScope& scope) {
  for (const std::string* level : {&scope.project_id, &scope.environment_id, &scope.service_id}) {
    if (!level->empty() && !model::ValidID(*level)) return false;
  }
  if (!scope.environment_id.empty() && scope.project_id.empty()) return false;
  // With the check above this forms a chain: a service needs an environment, which needs a
  // project, so a service with only a project fails here.
  if (!scope.service_id.empty() && scope.environment_id.empty()) return false;
  return true;
}

base::Result<std::string> StorageID(base::RandomSource& random, std::string_view kind) {
  auto id = base::NewIdentifier(random);
  if (!id) return base::Fail("cryptographic randomness unavailable");
  std::string out(kind);
  out += '_';
  out += *id;
  return out;
}

std::string StorageTime(base::Time t) { return t.UTC().FormatStorage(); }

base::Result<base::Time> ParseStorageTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(t.error());
  return t->UTC();
}

base::Result<query::AST> ValidateSavedQueryInput(const SavedQueryInput& input, base::Time now) {
  if (!model::ValidID(input.organization_id) || !model::ValidID(input.actor_user_id) ||
      !BoundedText(input.name, kMaxNameBytes, false) ||
      !BoundedText(input.description, kMaxDescriptionBytes, true) ||
      !ValidResourceScope(input.scope) || input.max_rows < 1 || input.max_rows > kMaxRowCap ||
      now.IsZero()) {
    return base::Fail("saved query input is invalid");
  }
  auto ast = query::Parse(base::TrimSpace(input.query), input.max_rows);
  if (!ast) return base::Fail(base::Error::WithCause("saved query: " + ast.error().message(), ast.error()));
  return ast;
}

base::Result<query::AST> HydrateSavedAST(std::string_view ast_json) {
  auto ast = query::DecodeAST(ast_json, query::ASTJsonMode::kLenient);
  // The duration error is told apart by its exact message, so if the decoder's wording changed, it
  // would be returned as it is instead.
  if (!ast && ast.error().message() == "query AST duration is invalid") {
    return base::Fail("stored saved query duration is invalid");
  }
  return ast;
}

base::Result<query::AST> CheckStoredQuery(std::string_view query_text, std::string_view ast_json) {
  // The save parsed the text without its surrounding white space; so does
  // the read, or a text that fits the parser's limit only once trimmed
  // could never be read back.
  std::string_view text = base::TrimSpace(query_text);
  // The cap used at the save is not passed in, so the widest one is tried first.
  auto parsed = query::Parse(text, kMaxRowCap);
  if (!parsed) return base::Fail("stored saved query AST is invalid");
  auto stored = HydrateSavedAST(ast_json);
  if (!stored || !query::Validate(*stored, kMaxRowCap)) {
    return base::Fail("stored saved query AST is invalid");
  }
  std::string stored_json = stored->ToJson();
  if (parsed->ToJson() == stored_json) return stored;
  // Saved under a row cap below 100: a text without a limit stage took
  // that cap as its limit, so parse again with the stored limit as cap.
  if (stored->limit < query::kDefaultLimit) {
    // For example, a text without a limit stage saved with max_rows 50 has the stored limit 50;
    // the parse above gives it 100, and only this one, capped at 50, encodes alike.
    auto capped = query::Parse(text, stored->limit);
    if (capped && capped->ToJson() == stored_json) return stored;
  }
  return base::Fail("stored saved query AST does not match query text");
}

bool IsUniqueViolation(const base::Error& error) {
  return error.message().find("UNIQUE") != std::string::npos;
}

base::Status BindOptionalText(base::Statement& st, int index, std::string_view text) {
  return text.empty() ? st.BindNull(index) : st.BindText(index, text);
}

base::Status BindOptionalTime(base::Statement& st, int index, const std::optional<base::Time>& t) {
  return t ? st.BindText(index, StorageTime(*t)) : st.BindNull(index);
}

}  // namespace skelmir::storage
