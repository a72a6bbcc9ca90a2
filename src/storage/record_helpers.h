// Helpers shared by the stores of saved queries, alert rules, incidents,
// dashboards and push subscriptions. Pure functions; thread-safe.
#ifndef SKELMIR_STORAGE_RECORD_HELPERS_H_
#define SKELMIR_STORAGE_RECORD_HELPERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "query/ast.h"
#include "storage/records.h"

namespace skelmir::storage {

inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxDescriptionBytes = 1024;
inline constexpr int64_t kMaxRowCap = 100000;

// Valid UTF-8 without NUL, CR or LF, at most `max_bytes`, and non-empty
// unless `allow_empty`.
bool BoundedText(std::string_view text, size_t max_bytes, bool allow_empty);

// Each non-empty level a valid identifier; an environment only with a
// project, a service only with both.
bool ValidResourceScope(const ResourceScope& scope);

// `kind` + "_" + 18 random bytes as 24 unpadded base64url characters.
// Error: "cryptographic randomness unavailable".
base::Result<std::string> StorageID(base::RandomSource& random, std::string_view kind);

// The stored form of a time: UTC with nine fraction digits, so that texts
// compare like their instants.
std::string StorageTime(base::Time t);
// Reads a stored time (any RFC 3339 form) as UTC.
base::Result<base::Time> ParseStorageTime(std::string_view text);

// The input checks of saving a saved query, and its parse: the tree the
// text gives at the input's row cap. Errors "saved query input is invalid"
// and "saved query: <parser message>".
base::Result<query::AST> ValidateSavedQueryInput(const SavedQueryInput& input, base::Time now);

// Reads a stored tree, its window and bucket durations restored from their
// texts. Error "stored saved query duration is invalid" for a duration text
// that does not parse, otherwise the decoder's own error.
base::Result<query::AST> HydrateSavedAST(std::string_view ast_json);

// Checks a stored query text against its stored tree: both must be valid
// and encode alike. Errors "stored saved query AST is invalid" and
// "stored saved query AST does not match query text".
base::Result<query::AST> CheckStoredQuery(std::string_view query_text, std::string_view ast_json);

// Whether a statement failed on a UNIQUE constraint (the database's own
// message names it).
bool IsUniqueViolation(const base::Error& error);

// NULL when empty / absent.
base::Status BindOptionalText(base::Statement& st, int index, std::string_view text);
base::Status BindOptionalTime(base::Statement& st, int index, const std::optional<base::Time>& t);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_RECORD_HELPERS_H_
