/*
 * Records which projection version an organization's database uses and maintains the per-version
 * table of indexed attribute values. ReadActiveProjection loads the active version and its
 * descriptors, refusing the whole set if one is bad. BuildProjectionIndex creates a version's
 * table and fills it from the stored observations, while ObservationIndexer adds rows for
 * observations as they are projected. Both go through IndexedDescriptors, IndexValue and
 * IndexInsertSQL, so that rebuilt and newly projected rows agree. Version 1 is the starting point
 * and has no index table.
 */
#include "storage/projection_versions.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/numbers.h"
#include "base/sqlite_args.h"
#include "base/time.h"
#include "model/identifier.h"
#include "storage/projection_db.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

// Order matters: the state row references version 1, so with foreign keys on that version must be
// inserted first. OR IGNORE makes a repeated run harmless to existing data: a database whose
// active_version is already 3 keeps it. CHECK(id=1) limits the state table to one row.
constexpr const char* kMetadataStatements[] = {
    "CREATE TABLE IF NOT EXISTS projection_versions ("
    "version INTEGER PRIMARY KEY CHECK(version >= 1 AND version <= 999999),"
    "created_at TEXT NOT NULL,"
    "activated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS projection_state ("
    "id INTEGER PRIMARY KEY CHECK(id=1),"
    "active_version INTEGER NOT NULL REFERENCES projection_versions(version))",
    "CREATE TABLE IF NOT EXISTS projection_descriptors ("
    "version INTEGER NOT NULL REFERENCES projection_versions(version),"
    "signal TEXT NOT NULL,"
    "field TEXT NOT NULL,"
    "descriptor_json TEXT NOT NULL,"
    "PRIMARY KEY(version,signal,field))",
    "INSERT OR IGNORE INTO projection_versions(version,created_at,activated_at) "
    "VALUES(1,'1970-01-01T00:00:00Z','1970-01-01T00:00:00Z')",
    "INSERT OR IGNORE INTO projection_state(id,active_version) VALUES(1,1)",
};

// A table name cannot be bound as a parameter, so it is joined into the text; callers pass a name
// from ProjectionIndexTable. Both callers must bind values in exactly this column order.
std::string IndexInsertSQL(const std::string& table) {
  return "INSERT OR IGNORE INTO " + table +
         "(signal,field,source_id,stream_id,sequence,record_index,timestamp,value_text,value_"
         "number) VALUES(?,?,?,?,?,?,?,?,?)";
}

// Descriptors whose index policy asks for rows, keyed "<signal>:<field>".
std::map<std::string, const schema::Descriptor*> IndexedDescriptors(
    const std::vector<schema::Descriptor>& descriptors) {
  std::map<std::string, const schema::Descriptor*> indexed;
  for (const schema::Descriptor& d : descriptors) {
    if (d.index == schema::kIndexNone) continue;
    // The map points into `descriptors`, so that vector must outlive the map and must not be
    // changed while it is in use.
    indexed.emplace(query::MapRegistry::Key(d.signal, d.field), &d);
  }
  return indexed;
}

// Reads a stored attributes text: a JSON object of strings, or null.
base::Result<std::map<std::string, std::string>> DecodeStoredAttributes(std::string_view json) {
  std::map<std::string, std::string> attributes;
  auto doc = base::JsonDocument::Parse(json);
  if (!doc) return Fail(doc.error());
  const base::JsonValue root = doc->root();
  // A JSON null counts as no attributes, whereas one member that is not a string fails the whole
  // decode.
  if (root.IsNull()) return attributes;
  if (root.type() != base::JsonType::kObject) return Fail("attributes are not an object");
  auto s = root.ForEachMember([&](std::string_view key, const base::JsonValue& value) -> base::Status {
    auto text = value.GetString();
    if (!text) return Fail(text.error());
    attributes[std::string(key)] = std::string(*text);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return attributes;
}

}  // namespace

base::Status EnsureProjectionMetadata(const base::Context& ctx, base::SqliteDb& db) {
  return ExecSchemaStatements(ctx, db, kMetadataStatements, "migrate projection metadata");
}

// Errors here carry a fixed text without the underlying cause. A missing state row is an error,
// but an active version without descriptors is valid and gives an empty list.
base::Result<ActiveProjection> ReadActiveProjection(const base::Context& ctx, base::SqliteDb& db) {
  ActiveProjection active;
  {
    auto st = db.Prepare("SELECT active_version FROM projection_state WHERE id=1");
    if (!st) return Fail("read active projection version");
    auto row = st->Step(ctx);
    if (!row || !*row) return Fail("read active projection version");
    active.version = st->ColumnInt64(0);
  }
  if (active.version < 1 || active.version > kMaxProjectionVersion) {
    return Fail("active projection version is invalid");
  }
  auto st = db.Prepare(
      "SELECT descriptor_json FROM projection_descriptors WHERE version=? ORDER BY signal,field");
  if (!st) return Fail("read active projection descriptors");
  if (auto s = st->BindInt64(1, active.version); !s) return Fail("read active projection descriptors");
  while (true) {
    auto row = st->Step(ctx);
    if (!row) return Fail("read active projection descriptors");
    if (!*row) break;
    // Checked before adding, so exactly kMaxActiveDescriptors rows are accepted and the next one
    // fails.
    if (active.descriptors.size() >= kMaxActiveDescriptors) {
      return Fail("active projection descriptor limit exceeded");
    }
    if (st->ColumnType(0) != base::SqliteType::kText) {
      return Fail("read active projection descriptor");
    }
    auto descriptor = schema::DecodeDescriptor(st->ColumnText(0), schema::JsonMode::kLenient);
    // The version inside the JSON must equal that of the row's set: a descriptor stored under
    // version 3 that still says 2 is refused.
    if (!descriptor || !descriptor->Validate() ||
        descriptor->projection_version != active.version) {
      return Fail("active projection descriptor is invalid");
    }
    // The table's primary key cannot rule out duplicates, because it covers the signal and field
    // columns while the key here comes from the JSON. Two rows with different columns could hold
    // the same descriptor.
    const std::string key = query::MapRegistry::Key(descriptor->signal, descriptor->field);
    if (active.registry.entries().contains(key)) {
      return Fail("active projection descriptor is duplicated");
    }
    // The registry has to be filled before the next line moves the descriptor away.
    active.registry.Add(*descriptor);
    active.descriptors.push_back(std::move(*descriptor));
  }
  return active;
}

// Versions start at 2 because version 1 is never indexed. The number is padded to six digits, so
// version 2 gives "indexed_fields_v000002".
base::Result<std::string> ProjectionIndexTable(int64_t version) {
  if (version < 2 || version > kMaxProjectionVersion) {
    return Fail("indexed projection version is invalid");
  }
  return base::Sprintf("indexed_fields_v%06d", static_cast<int>(version));
}

// Returns nothing for a value that does not parse as its type; callers then skip the value and do
// not treat it as an error. Only number types fill the number part, and they keep the original
// text beside it: "5.0" is stored as text "5.0" with number 5. Infinities and NaN are left out.
std::optional<IndexedValue> IndexValue(std::string_view value, std::string_view type) {
  if (type == schema::kTypeString) return IndexedValue{std::string(value), std::nullopt};
  // Every number type reads as the query matcher reads it, so an integer
  // field holding "5.0" or "1e3" is indexed under 5 and 1000.
  if (type == schema::kTypeInteger || type == schema::kTypeFloat ||
      type == schema::kTypeDuration) {
    auto number = base::ParseFloat64(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return IndexedValue{std::string(value), *number};
  }
  if (type == schema::kTypeBoolean) {
    auto flag = base::ParseBool(value);
    if (!flag) return std::nullopt;
    return IndexedValue{*flag ? "true" : "false", std::nullopt};
  }
  // Times are converted to UTC before formatting, so one instant written with different offsets is
  // stored as the same text.
  if (type == schema::kTypeTime) {
    auto time = base::ParseRFC3339(value);
    if (!time) return std::nullopt;
    return IndexedValue{time->UTC().FormatStorage(), std::nullopt};
  }
  return std::nullopt;
}

// Expects that the version's table does not exist yet, since the CREATE has no IF NOT EXISTS. No
// transaction is opened here: a caller that wants a failed or cancelled build to leave nothing
// behind must run it inside its own.
base::Result<int64_t> BuildProjectionIndex(const base::Context& ctx, base::SqliteDb& db,
                                           int64_t version,
                                           const std::vector<schema::Descriptor>& descriptors) {
  auto table = ProjectionIndexTable(version);
  if (!table) return Fail(table.error());
  const std::string create =
      "CREATE TABLE " + *table +
      " (signal TEXT NOT NULL,field TEXT NOT NULL,source_id TEXT NOT NULL,stream_id TEXT NOT "
      "NULL,sequence INTEGER NOT NULL,record_index INTEGER NOT NULL,timestamp TEXT NOT "
      "NULL,value_text TEXT NOT NULL,value_number REAL,PRIMARY "
      "KEY(signal,field,source_id,stream_id,sequence,record_index)) WITHOUT ROWID";
  if (auto s = db.Exec(create, ctx); !s) return Fail("create projection index");
  const auto indexed = IndexedDescriptors(descriptors);
  int64_t rows = 0;
  {
    auto scan = db.Prepare(
        "SELECT source_id,stream_id,sequence,record_index,signal,timestamp,attributes_json FROM "
        "observations ORDER BY source_id,stream_id,sequence,record_index");
    if (!scan) return Fail("scan projection for index build");
    auto insert = db.Prepare(IndexInsertSQL(*table));
    if (!insert) return Fail("prepare projection index build");
    while (true) {
      auto row = scan->Step(ctx);
      if (!row) return Fail("scan projection for index build");
      if (!*row) break;
      const std::string source = scan->ColumnText(0);
      const std::string stream = scan->ColumnText(1);
      const int64_t sequence = scan->ColumnInt64(2);
      const int64_t record_index = scan->ColumnInt64(3);
      const std::string signal = scan->ColumnText(4);
      const std::string timestamp = scan->ColumnText(5);
      auto attributes = DecodeStoredAttributes(scan->ColumnText(6));
      if (!attributes) return Fail("decode projection index source");
      for (const auto& [key, value] : *attributes) {
        // The lookup needs both the record's signal and the canonical form of the key to match.
        // The row stores the descriptor's field name, not the key as it was sent. If two keys of
        // one record share a canonical field, the primary key admits one row and OR IGNORE drops
        // the later.
        auto it = indexed.find(query::MapRegistry::Key(signal, query::CanonicalField(key)));
        if (it == indexed.end()) continue;
        auto index_value = IndexValue(value, it->second->type);
        if (!index_value) continue;
        if (!base::BindArgs(*insert, {signal, it->second->field, source, stream, sequence,
                                      record_index, timestamp, index_value->text,
                                      index_value->number}) ||
            !insert->Run(ctx)) {
          return Fail("build projection index");
        }
        // Tested before the increment because overflowing a signed integer is undefined behaviour.
        if (rows == std::numeric_limits<int64_t>::max()) {
          return Fail("projection index row count overflow");
        }
        ++rows;
      }
    }
  }
  // These are created after the rows are in, which spares updating three more indexes on each
  // insert. For version 2 the first is named indexed_fields_v000002_exact.
  const std::pair<const char*, const char*> secondary[] = {
      {"_exact", "signal,field,value_text,timestamp"},
      {"_number", "signal,field,value_number,timestamp"},
      {"_record", "source_id,stream_id,sequence,record_index,signal,field"},
  };
  for (const auto& [suffix, columns] : secondary) {
    const std::string sql =
        "CREATE INDEX " + *table + suffix + " ON " + *table + "(" + columns + ")";
    if (auto s = db.Exec(sql, ctx); !s) return Fail("index activated projection");
  }
  return rows;
}

// Leaves the insert statement unset when there is nothing to index, either because version 1 is
// active or because no descriptor asks for rows. The indexer keeps pointers into
// `active.descriptors`, so `active` must outlive it.
base::Result<ObservationIndexer> ObservationIndexer::Prepare(base::SqliteDb& db,
                                                             const ActiveProjection& active) {
  ObservationIndexer indexer;
  if (active.version == 1) return indexer;
  auto table = ProjectionIndexTable(active.version);
  if (!table) return Fail(table.error());
  indexer.indexed_ = IndexedDescriptors(active.descriptors);
  if (indexer.indexed_.empty()) return indexer;
  auto st = db.Prepare(IndexInsertSQL(*table));
  if (!st) return Fail("index projected observation");
  indexer.insert_.emplace(std::move(*st));
  return indexer;
}

// Mirrors the inner loop of BuildProjectionIndex: the same key lookup, the same value conversion
// and the same binding order. A change to one must be made to the other, or a record's index rows
// would depend on whether it was projected before or after the build.
base::Status ObservationIndexer::Index(const base::Context& ctx, const model::Batch& batch,
                                       int64_t record_index, std::string_view stored_timestamp,
                                       const model::Observation& observation) {
  if (!insert_) return Ok();
  for (const auto& [key, value] : observation.attributes) {
    auto it = indexed_.find(query::MapRegistry::Key(batch.signal, query::CanonicalField(key)));
    if (it == indexed_.end()) continue;
    auto index_value = IndexValue(value, it->second->type);
    if (!index_value) continue;
    if (!base::BindArgs(*insert_, {batch.signal, it->second->field, batch.source_id,
                                   batch.stream_id, static_cast<int64_t>(batch.sequence),
                                   record_index, stored_timestamp, index_value->text,
                                   index_value->number}) ||
        !insert_->Run(ctx)) {
      return Fail("index projected observation");
    }
  }
  return Ok();
}

// Works on copies so the arguments stay untouched, then compares their JSON with the versions
// levelled. Descriptors at versions 2 and 3 that agree in everything else count as the same.
bool SameDescriptorIgnoringProjection(const schema::Descriptor& a, const schema::Descriptor& b) {
  schema::Descriptor left = a;
  schema::Descriptor right = b;
  left.projection_version = 1;
  right.projection_version = 1;
  return left.ToJson() == right.ToJson();
}

// The identifier is validated before it becomes part of a path. An organization without a
// projection file is not an error and gets a default ActiveProjection; the read-only open avoids
// creating a file for it. Because the check uses lstat, a symlink is not a regular file and is
// refused.
base::Result<ActiveProjection> Store::ActiveDescriptors(const base::Context& ctx,
                                                        std::string_view organization_id) {
  if (!model::ValidID(organization_id)) return Fail("invalid organization identifier");
  const std::string path = OrganizationProjectionPath(organization_id);
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return ActiveProjection{};
    return Fail("organization projection is unavailable");
  }
  if (!S_ISREG(st->st_mode)) return Fail("organization projection is unavailable");
  auto db = base::SqliteDb::OpenReadOnly(path);
  if (!db) return Fail("open organization projection");
  return ActiveProjectionIn(ctx, *db);
}

// Looks for the state table first, so a database without projection metadata yields the default
// ActiveProjection. Once the table exists, a missing or invalid state row is an error from
// ReadActiveProjection.
base::Result<ActiveProjection> ActiveProjectionIn(const base::Context& ctx, base::SqliteDb& db) {
  {
    auto count = db.Prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='projection_state'");
    if (!count) return Fail("inspect organization projection metadata");
    auto row = count->Step(ctx);
    if (!row || !*row) return Fail("inspect organization projection metadata");
    if (count->ColumnInt64(0) == 0) return ActiveProjection{};
  }
  return ReadActiveProjection(ctx, db);
}

}  // namespace skelmir::storage
