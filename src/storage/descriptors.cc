/*
 * Turns the attribute keys of a projected batch into proposals for administrators to classify, and
 * reads those proposals back. RecordDescriptorProposalsTx first folds the batch in memory into one
 * FieldEvidence per canonical field, then writes a ledger row for each field. Only a field whose
 * ledger row is new goes on to UpsertProposal, which creates the proposal or adds to a pending
 * one. Ledger and proposal writes belong together, so both rely on the caller's transaction. The
 * two Store readers take the control lock themselves and share ReadProposalRow, which reads
 * columns by position, so their SELECT lists must keep the same order.
 */
#include "storage/descriptors.h"

#include <limits>
#include <map>
#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/numbers.h"
#include "base/sqlite_args.h"
#include "model/identifier.h"
#include "query/catalogue.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr std::string_view kProposalMeaning =
    "Observed unreviewed field awaiting administrator classification.";

// Tally of one field within one batch. The type in `descriptor` widens as further values arrive,
// while `count` and `bytes` are amounts to add to the stored totals, not totals themselves.
struct FieldEvidence {
  schema::Descriptor descriptor;
  int64_t count = 0;
  int64_t bytes = 0;
};

// Only signal, field and type vary between proposed descriptors. Evidence for a field already held
// therefore has to merge nothing but the type.
schema::Descriptor ProposedDescriptor(std::string_view signal, std::string_view field,
                                      std::string_view type) {
  schema::Descriptor d;
  d.version = 1;
  d.signal = std::string(signal);
  d.field = std::string(field);
  d.type = std::string(type);
  d.meaning = std::string(kProposalMeaning);
  d.sensitivity = std::string(schema::kSensitivitySensitive);
  d.cardinality = std::string(schema::kCardinalityHigh);
  d.index = std::string(schema::kIndexNone);
  d.retention = std::string(schema::kRetentionRaw);
  d.projection_version = 1;
  return d;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Cheap shape tests that spare the parsers (and the error texts they build)
// for the ordinary strings most attribute values are. A number starts with
// a digit or a point after an optional sign, which also leaves out every
// spelling of infinity and not-a-number; a time starts with a four-digit
// year and a hyphen.
bool MayBeNumber(std::string_view value) {
  // A lone sign leaves `i` equal to the size and fails, while "+.5" passes on its point. Passing
  // proves little: "1.5.5" gets through here and is refused by the parser.
  size_t i = value.starts_with('+') || value.starts_with('-') ? 1 : 0;
  return i < value.size() && (IsDigit(value[i]) || value[i] == '.');
}
bool AllDigitsAfterSign(std::string_view value) {
  size_t i = value.starts_with('+') || value.starts_with('-') ? 1 : 0;
  // Without this test an empty string or a lone sign would skip the loop and count as all digits.
  if (i == value.size()) return false;
  for (; i < value.size(); ++i) {
    if (!IsDigit(value[i])) return false;
  }
  return true;
}
bool MayBeTime(std::string_view value) {
  // The length test comes first because it makes the indexing up to value[4] valid. Twenty
  // characters is the shortest full form, as in "2026-01-02T03:04:05Z".
  return value.size() >= 20 && IsDigit(value[0]) && IsDigit(value[1]) && IsDigit(value[2]) &&
         IsDigit(value[3]) && value[4] == '-';
}

// Adds one segment's evidence of one field to its proposal.
base::Status UpsertProposal(const base::Context& ctx, base::SqliteDb& control,
                            std::string_view organization_id, std::string_view signal,
                            const FieldEvidence& evidence, base::Time seen_at) {
  const std::string& field = evidence.descriptor.field;
  const std::string seen = seen_at.UTC().FormatRFC3339Nano().value_or("");
  auto read = control.Prepare(
      "SELECT descriptor_json,observed_values,estimated_bytes,example_queries_json,status FROM "
      "descriptor_proposals WHERE organization_id=? AND signal=? AND field=?");
  if (!read || !base::BindArgs(*read, {organization_id, signal, field})) {
    return Fail("load descriptor proposal");
  }
  auto row = read->Step(ctx);
  if (!row) return Fail("load descriptor proposal");
  // The first evidence for a field opens the proposal: its tally becomes the totals, and first and
  // last seen start out equal.
  if (!*row) {
    const std::string descriptor_json = evidence.descriptor.ToJson();
    std::string examples;
    base::JsonWriter writer(examples);
    writer.StringArray({std::string(signal) + " | where " + field + " == \"value\" | limit 50"});
    if (!writer.status()) return Fail("encode descriptor examples");
    auto insert = control.Prepare(
        "INSERT INTO descriptor_proposals(organization_id,signal,field,descriptor_json,observed_"
        "values,estimated_bytes,example_queries_json,status,first_seen_at,last_seen_at) "
        "VALUES(?,?,?,?,?,?,?,'pending',?,?)");
    // The order of the three tests matters, since binding and running dereference the statement
    // that the first one checks.
    if (!insert ||
        !base::BindArgs(*insert, {organization_id, signal, field, descriptor_json, evidence.count,
                                  evidence.bytes, examples, seen, seen}) ||
        !insert->Run(ctx)) {
      return Fail("create descriptor proposal");
    }
    return Ok();
  }
  // A proposal that has left the pending state keeps its type, totals and last-seen time. The
  // caller has already written the ledger row by now, so once that is committed, repeating the
  // segment will not bring this evidence back.
  if (read->ColumnText(4) != "pending") return Ok();
  auto stored = schema::DecodeDescriptor(read->ColumnText(0), schema::JsonMode::kLenient);
  if (!stored || !stored->Validate()) return Fail("stored descriptor proposal is invalid");
  const int64_t count = read->ColumnInt64(1);
  const int64_t bytes = read->ColumnInt64(2);
  // The totals were copied out above because the columns can no longer be read after the reset.
  // Resetting also ends the read before the same row is updated.
  read->Reset();
  // The stored type can only widen: integer may become float, and either may become string, but
  // string stays string whatever arrives later.
  stored->type = std::string(MergeTypes(stored->type, evidence.descriptor.type));
  // Compares by subtraction because the sum itself could overflow. With evidence.count at 5, a
  // stored count above kMaxInt64 - 5 is refused; this works because evidence is never negative.
  if (count > kMaxInt64 - evidence.count || bytes > kMaxInt64 - evidence.bytes) {
    return Fail("descriptor proposal evidence overflow");
  }
  // The example queries and first_seen_at are not in the SET list, so they stay as they were when
  // the proposal was created.
  auto update = control.Prepare(
      "UPDATE descriptor_proposals SET descriptor_json=?,observed_values=?,estimated_bytes=?,"
      "last_seen_at=? WHERE organization_id=? AND signal=? AND field=? AND status='pending'");
  if (!update ||
      !base::BindArgs(*update, {stored->ToJson(), count + evidence.count, bytes + evidence.bytes,
                                seen, organization_id, signal, field}) ||
      !update->Run(ctx)) {
    return Fail("update descriptor proposal");
  }
  return Ok();
}

// Reads one row of descriptor_proposals (columns: descriptor_json,
// observed_values, estimated_bytes, example_queries_json, status,
// first_seen_at, last_seen_at).
base::Result<StoredProposal> ReadProposalRow(const base::Statement& st) {
  // The statement must already stand on a row. Fields are filled in step by step and the proposal
  // is validated as a whole only near the end, so a failure on the way returns an error and no
  // partial result.
  StoredProposal stored;
  auto descriptor = schema::DecodeDescriptor(st.ColumnText(0), schema::JsonMode::kLenient);
  if (!descriptor) return Fail("decode descriptor proposal");
  stored.proposal.descriptor = std::move(*descriptor);
  stored.proposal.observed_values = st.ColumnInt64(1);
  stored.proposal.estimated_bytes = st.ColumnInt64(2);
  {
    auto doc = base::JsonDocument::Parse(st.ColumnText(3));
    if (!doc) return Fail("decode descriptor examples");
    auto items = doc->root().GetArray();
    if (!items) return Fail("decode descriptor examples");
    for (const base::JsonValue& item : *items) {
      auto text = item.GetString();
      if (!text) return Fail("decode descriptor examples");
      // Copies the text into a string of its own, so that it outlives the parsed document, which
      // goes away at the end of this block.
      stored.proposal.example_queries.emplace_back(*text);
    }
  }
  auto first = base::ParseRFC3339(st.ColumnText(5));
  if (!first) return Fail("descriptor proposal first-seen time is invalid");
  auto last = base::ParseRFC3339(st.ColumnText(6));
  stored.status = st.ColumnText(4);
  // `last` is tested here, before it is dereferenced below. A status outside the three known ones
  // makes the row invalid.
  if (!last || !stored.proposal.Validate() ||
      (stored.status != "pending" && stored.status != "activated" &&
       stored.status != "rejected")) {
    return Fail("stored descriptor proposal is invalid");
  }
  stored.first_seen_at = *first;
  stored.last_seen_at = *last;
  return stored;
}

}  // namespace

std::string StoredProposal::ToJSON() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("proposal");
  proposal.WriteJson(w);
  w.StringMember("status", status);
  w.StringMember("first_seen_at", first_seen_at.FormatRFC3339Nano().value_or(""));
  w.StringMember("last_seen_at", last_seen_at.FormatRFC3339Nano().value_or(""));
  w.EndObject();
  return out;
}

std::string_view InferType(std::string_view value) {
  // Integer has to be tried before float, because "12" parses as both. "9223372036854775808" is
  // all digits but exceeds int64, so it falls through to float.
  if (AllDigitsAfterSign(value) && base::ParseInt64(value)) return schema::kTypeInteger;
  // An overflowing literal fails to parse; one too small reads as zero.
  if (MayBeNumber(value) && base::ParseFloat64(value)) return schema::kTypeFloat;
  if (value == "true" || value == "false") return schema::kTypeBoolean;
  // A time also starts with a digit, so it has already been offered to the float parser and
  // refused there. "2026-01-02 03:04:05Z" passes the shape test, but the parser rejects its space
  // and it ends up a string.
  if (MayBeTime(value) && base::ParseRFC3339(value)) return schema::kTypeTime;
  return schema::kTypeString;
}

// Arguments can be swapped and merges grouped in any way with the same result, so the order of
// records and segments does not affect the final type. The returned view may point into `a`, so
// callers copy it into a new string before overwriting the descriptor's type.
std::string_view MergeTypes(std::string_view a, std::string_view b) {
  if (a == b) return a;
  if ((a == schema::kTypeInteger && b == schema::kTypeFloat) ||
      (a == schema::kTypeFloat && b == schema::kTypeInteger)) {
    return schema::kTypeFloat;
  }
  return schema::kTypeString;
}

bool ValidDigest(std::string_view text) { return model::ValidLowerHex(text, 64); }

base::Status RecordDescriptorProposalsTx(const base::Context& ctx, base::SqliteDb& control,
                                         std::string_view organization_id,
                                         std::string_view segment_digest,
                                         const model::Batch& batch, base::Time seen_at) {
  // These checks and the whole gathering pass run before the first statement, so a bad identity or
  // too many fields is refused without touching the database.
  if (!model::ValidID(organization_id) || !ValidDigest(segment_digest) || seen_at.IsZero()) {
    return Fail("descriptor proposal identity is invalid");
  }
  std::map<std::string, FieldEvidence, std::less<>> fields;
  // Fields already found to be built in, or not to make a valid descriptor
  // (which depends on the field alone: every inferred type is valid).
  std::set<std::string, std::less<>> builtin;
  std::set<std::string, std::less<>> invalid;
  for (const model::Observation& record : batch.records) {
    for (const auto& [key, value] : record.attributes) {
      // Evidence is keyed by the canonical name, so different raw keys that share one are counted
      // together.
      const std::string_view field = query::CanonicalField(key);
      auto it = fields.find(field);
      if (it != fields.end()) {
        it->second.descriptor.type =
            std::string(MergeTypes(it->second.descriptor.type, InferType(value)));
      } else {
        if (builtin.contains(field)) continue;
        if (query::BuiltinDescriptor(batch.signal, field)) {
          builtin.emplace(field);
          continue;
        }
        // Built-in fields were passed over above and do not use up the limit. Once 1024 fields are
        // held, the next key that is neither held nor built in fails the whole batch, even if its
        // name would not make a valid descriptor.
        if (fields.size() >= kMaxProposalFieldsPerSegment) {
          return Fail("descriptor proposal field limit exceeded");
        }
        if (invalid.contains(field)) continue;
        schema::Descriptor descriptor = ProposedDescriptor(batch.signal, field, InferType(value));
        if (!descriptor.Validate()) {
          invalid.emplace(field);
          continue;
        }
        // Leaves `it` on the new entry with zero counts, so the additions below serve first and
        // later sightings alike.
        it = fields.emplace(std::string(field), FieldEvidence{std::move(descriptor)}).first;
      }
      it->second.count += 1;
      // The canonical name counts with every value, not once per field: "gold" under
      // "customer.tier" adds 4 + 13 = 17.
      it->second.bytes += static_cast<int64_t>(value.size() + field.size());
    }
  }
  auto ledger = control.Prepare(
      "INSERT OR IGNORE INTO descriptor_proposal_segments(segment_digest,organization_id,signal,"
      "field,observed_values,estimated_bytes) VALUES(?,?,?,?,?,?)");
  if (!ledger) return Fail("record descriptor proposal segment");
  for (const auto& [field, evidence] : fields) {
    if (!base::BindArgs(*ledger, {segment_digest, organization_id, batch.signal, field,
                                  evidence.count, evidence.bytes}) ||
        !ledger->Run(ctx)) {
      return Fail("record descriptor proposal segment");
    }
    // No change means the ledger already had this row, so the field's evidence from this segment
    // was counted before. The count must be read straight after the ledger insert, because the
    // writes in UpsertProposal would replace it.
    if (control.Changes() == 0) continue;
    // On failure the ledger row just written and the work on earlier fields are still in the open
    // transaction. The caller must roll back; if it committed, a retry would find the ledger row
    // and skip this evidence.
    if (auto s = UpsertProposal(ctx, control, organization_id, batch.signal, evidence, seen_at);
        !s) {
      return s;
    }
  }
  return Ok();
}

base::Result<StoredProposal> Store::DescriptorProposal(const base::Context& ctx,
                                                       std::string_view organization_id,
                                                       std::string_view signal,
                                                       std::string_view field) {
  if (!model::ValidID(organization_id)) return Fail("invalid organization identifier");
  // Held until return, so it covers reading the columns as well as the query on the shared control
  // connection.
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  auto st = control_.Prepare(
      "SELECT descriptor_json,observed_values,estimated_bytes,example_queries_json,status,first_"
      "seen_at,last_seen_at FROM descriptor_proposals WHERE organization_id=? AND signal=? AND "
      "field=?");
  // Proposals are stored under canonical names, so the requested name is converted the same way
  // before the lookup.
  if (!st || !base::BindArgs(*st, {organization_id, signal, query::CanonicalField(field)})) {
    return Fail("load descriptor proposal");
  }
  auto row = st->Step(ctx);
  if (!row) return Fail("load descriptor proposal");
  if (!*row) return Fail("descriptor proposal not found");
  return ReadProposalRow(*st);
}

base::Result<std::vector<StoredProposal>> Store::DescriptorProposals(
    const base::Context& ctx, std::string_view organization_id) {
  if (!model::ValidID(organization_id)) return Fail("invalid organization identifier");
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  auto st = control_.Prepare(
      "SELECT descriptor_json,observed_values,estimated_bytes,example_queries_json,status,first_"
      "seen_at,last_seen_at FROM descriptor_proposals WHERE organization_id=? ORDER BY "
      "signal,field");
  // Bind positions count from 1, whereas the column positions in ReadProposalRow count from 0.
  if (!st || !st->BindText(1, organization_id)) return Fail("list descriptor proposals");
  std::vector<StoredProposal> proposals;
  while (true) {
    auto row = st->Step(ctx);
    if (!row) return Fail("list descriptor proposals");
    if (!*row) break;
    auto stored = ReadProposalRow(*st);
    // One unreadable row fails the whole listing; rows already collected are dropped rather than
    // returned as a partial list.
    if (!stored) return Fail(stored.error());
    proposals.push_back(std::move(*stored));
  }
  return proposals;
}

}  // namespace skelmir::storage

