// Store: the storage engine's handle over one data directory.
//
//   auto store = Store::Open("/var/lib/skelmir");
//   if (!store) return Fail(store.error());
//   auto ack = (*store)->IngestNative(ctx, credential, batch, envelope, body, now);
//   (*store)->Close();
//
// Layout of the data directory (every entry private, none a symbolic link):
//   process.lock                      the process lock (process_lock.h)
//   control.sqlite[-wal|-shm]         the control database
//   raw/<org>/<source>/<stream>/      hot raw segment files
//   cold/...                          archived raw segment files
//   organizations/<org>/projection.sqlite
//
// Thread-safety: one Store is shared by every task of the process. All
// control-database work goes through a single connection guarded by a mutex;
// a task holding a control transaction issues every statement through it.
// Named locks ("source:", "quota:", "organization:", "source-alert:") are
// taken before the control connection; "source:" before "quota:".
//
// Close() must be called after every background task has been stopped.
#ifndef SKELMIR_STORAGE_STORE_H_
#define SKELMIR_STORAGE_STORE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "model/alert_transition.h"
#include "model/batch.h"
#include "model/envelope.h"
#include "model/scope.h"
#include "query/plan.h"
#include "segment/store.h"
#include "query/result.h"
#include "storage/activation.h"
#include "storage/cold_query.h"
#include "storage/bundle.h"
#include "storage/dashboard_model.h"
#include "storage/descriptors.h"
#include "storage/projection_versions.h"
#include "storage/projector.h"
#include "storage/query_records.h"
#include "storage/rebuild.h"
#include "storage/records.h"
#include "storage/source_alerts.h"
#include "storage/retention.h"
#include "storage/retention_policy.h"
#include "storage/types.h"

namespace skelmir::storage {

// Text of the storage quota sentinel; compare with base::Is.
inline const base::Error ErrOrganizationStorageQuotaExceeded =
    base::Error::New("organization storage quota exceeded");

// Checks a SQLite file and its "-wal" and "-shm" companions before opening:
// each, when present, must be a regular file, not a symbolic link, with
// exactly one link.
base::Status ValidateSQLiteFileSet(std::string_view path);

class Store {
 public:
  // Checks or creates the private data directory, opens and migrates the
  // control database, opens the raw segment store and fills missing segment
  // metadata.
  static base::Result<std::unique_ptr<Store>> Open(std::string root);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the control database. Idempotent; later calls return nothing.
  base::Status Close();

  const std::string& root() const { return root_; }

  // Bytes of the organization's projection file plus its WAL file.
  base::Result<int64_t> EstimateOrganizationBytes(std::string_view organization_id) const;

  // Removes the temporary files that raw segment commits interrupted by a
  // crash left behind, and returns how many. A commit in flight would lose
  // its file, so call it only where none can run in any process: while the
  // server starts, before it serves (its server lock keeps other servers
  // away, and operator commands commit no segments), or in recovery under
  // the exclusive process lock.
  base::Result<int64_t> RemoveStaleSegmentTemporaries() const;

  // ---- Sources, credentials and enrollment (sources.cc) ----

  // A one-time token "skle1.<64 hex>" for a new source; only its SHA-256 is
  // stored. The lifetime must be 5 minutes to 24 hours.
  base::Result<CreatedEnrollment> CreateEnrollment(const base::Context& ctx,
                                                   std::string_view source_id,
                                                   const model::Scope& scope,
                                                   std::string_view created_by_user_id,
                                                   base::Duration lifetime, base::Time now);
  // Redeems a token strictly before its expiry, once; creates the source
  // and returns its credential "skl1.<source>.<64 hex>".
  base::Result<RedeemedEnrollment> RedeemEnrollment(const base::Context& ctx,
                                                    std::string_view token, base::Time now);
  base::Status CancelEnrollment(const base::Context& ctx, std::string_view token);
  base::Result<Source> Authenticate(const base::Context& ctx, std::string_view credential);
  base::Status RevokeSource(const base::Context& ctx, std::string_view source_id);
  // Inserts an active source directly and returns its credential.
  base::Result<std::string> CreateSource(const base::Context& ctx, std::string_view source_id,
                                         const model::Scope& scope);

  // ---- Batch admission (ingest.cc) ----
  //
  // Each stream of a source is a gap-free sequence of batches from 1. A batch
  // is admitted only as the next sequence after the stream's watermark (the
  // acknowledged head), and answered as a duplicate when it repeats the head
  // exactly. Admission, under the source's "source:" lock for the whole call:
  //   1. checks: credential (Authenticate's errors: "invalid source
  //      credential", "source credential revoked"), "batch source does not
  //      match credential", Validate of the batch against `now` and its own
  //      observed_at, the metric rollup limits, the sequence rules ("sequence
  //      gap", "sequence replay is older than acknowledged watermark") and,
  //      for a stream kept observed, "stream signal changed from its
  //      observed projection policy". A refusal here writes nothing.
  //   2. writes the raw segment (file sync, then directory sync);
  //   3. charges it to the organization's quota under the "quota:" lock:
  //      ErrOrganizationStorageQuotaExceeded (compare with base::Is) deletes
  //      the file again;
  //   4. catalogues the segment and advances the watermark in one control
  //      transaction, then wakes the projector.
  // A repetition of the head whose segment digest is the head's is answered
  // with the head's Ack and `duplicate` true, and changes nothing else (a
  // framed one fills in the head's envelope when it had none). With other
  // content it fails with "acknowledged sequence reused with different
  // content" and leaves no new file. A failure after step 2 other than the
  // quota leaves the file uncatalogued; a retry of the same batch, or
  // recovery, admits it over the same file. On every error the Ack is empty.
  // Thread-safe; different sources admit in parallel.

  // A batch of the older native endpoint, without an envelope.
  base::Result<Ack> Ingest(const base::Context& ctx, std::string_view credential,
                           const model::Batch& batch, base::Time now);
  // A framed batch: the envelope must match the decoded batch and the body
  // received ("batch envelope does not match encoded body") before anything
  // else. An exact replay of a framed head (all ten envelope members equal)
  // is answered from the watermark without touching the raw tree; the same
  // sequence with another envelope fails with "acknowledged sequence reused
  // with different envelope".
  base::Result<Ack> IngestNative(const base::Context& ctx, std::string_view credential,
                                 const model::Batch& batch, const model::BatchEnvelope& envelope,
                                 std::string_view body, base::Time now);
  // Records without a sequence (OTLP): the batch gets the stream's next
  // sequence under the lock, so concurrent calls never collide. Fails with
  // "stream sequence exhausted" and "automatic ingestion requires records"
  // (consuming no sequence) besides the errors above.
  base::Result<Ack> IngestAuto(const base::Context& ctx, std::string_view credential,
                               std::string_view stream_id, std::string_view signal,
                               std::vector<model::Observation> records, base::Time now);

  // Whether an envelope is an exact replay of its stream's framed head.
  struct NativeReplay {
    Ack ack;              // the stored acknowledgement when `replay`, else empty
    bool replay = false;  // false: not a replay, admit the batch normally
  };
  // Answers from the headers alone, before the body is read: validates the
  // envelope, authenticates, and applies the sequence rules to it (their
  // errors, and "acknowledged sequence reused with different envelope").
  // Takes no lock and writes nothing, so the answer may be stale: check the
  // body against the envelope, then ConfirmNativeReplay before answering.
  base::Result<NativeReplay> CheckNativeReplay(const base::Context& ctx,
                                               std::string_view credential,
                                               const model::BatchEnvelope& envelope);
  // The same check under the source's lock; the stored Ack of an exact
  // replay, else "batch is not an acknowledged exact replay".
  base::Result<Ack> ConfirmNativeReplay(const base::Context& ctx, std::string_view credential,
                                        const model::BatchEnvelope& envelope);

  // ---- Observed projection policy (adaptive_projection.cc) ----

  base::Status ConfigureObservedStreams(const base::Context& ctx,
                                        std::vector<ObservedStream> streams);
  // Whether an observed-stream policy of `signal` belongs to a source inside
  // the scope (organization required; empty lower levels mean "any").
  base::Result<bool> UsesObservedProjection(const base::Context& ctx, const query::Scope& scope,
                                            std::string_view signal);

  // ---- Retention settings and quota (retention_policy.cc, quota.cc) ----

  base::Result<OrganizationRetention> SetOrganizationRetention(const base::Context& ctx,
                                                               const SetRetentionInput& input,
                                                               base::Time now);

  // ---- Projector (projector.cc) ----

  // Runs projector passes until the context ends: one at once, again at
  // once after a pass that projected something without error, otherwise
  // after a wake or `interval` (1 s when not positive). Errors of a pass
  // other than cancellation go to `on_error` (may be empty).
  void RunProjector(const base::Context& ctx, base::Duration interval,
                    const std::function<void(const base::Error&)>& on_error);
  // One pass: at most 128 segments (16 per organization) in groups of at
  // most 16 segments and 32 MiB, four organizations at once. The report
  // counts the groups that succeeded even when the joined error of the
  // others is returned; the error is then in `error`.
  struct ProjectPassResult {
    ProjectionReport report;
    std::optional<base::Error> error;
  };
  ProjectPassResult ProjectPending(const base::Context& ctx);
  base::Result<storage::ProjectionStatus> OrganizationProjectionStatus(
      const base::Context& ctx, std::string_view organization_id, base::Time now);
  base::Result<storage::ProjectionStatus> ProjectionStatus(const base::Context& ctx,
                                                           base::Time now);

  // ---- Projection databases (projection_db.cc, projection_versions.cc) ----

  // The organization's active projection version and registry, read through
  // a read-only handle of its own; version 1 and no descriptors when nothing
  // is projected yet.
  base::Result<ActiveProjection> ActiveDescriptors(const base::Context& ctx,
                                                   std::string_view organization_id);
  // Drops the organization's cached projector handle (before a rebuild
  // replaces the file); nothing when there is none.
  base::Status CloseProjection(std::string_view organization_id);

  // ---- Descriptor proposals (descriptors.cc) ----

  // Every proposal of the organization, by signal then field.
  base::Result<std::vector<StoredProposal>> DescriptorProposals(const base::Context& ctx,
                                                                std::string_view organization_id);
  // One proposal (the field is canonicalized); "descriptor proposal not
  // found" when absent.
  base::Result<StoredProposal> DescriptorProposal(const base::Context& ctx,
                                                  std::string_view organization_id,
                                                  std::string_view signal, std::string_view field);

  // ---- Recovery, rebuild and descriptor activation (recovery.cc,
  // rebuild.cc, activation.cc) ----

  // Removes the temporary files of raw commits a crash interrupted (so no
  // commit may be in flight: see RemoveStaleSegmentTemporaries), finishes
  // interrupted archival and retirement, checks every catalogued
  // hot file against its row ("catalogued segment metadata does not match
  // raw object") and re-admits the uncatalogued ones by source, stream and
  // sequence through quota admission and the catalogue write. A file the
  // quota refuses is dropped; a file its stream has moved past is moved to
  // <root>/quarantine/ and logged. Run before the process admits batches.
  base::Status RecoverRaw(const base::Context& ctx);
  // RecoverRaw, then projector passes until one projects nothing.
  base::Status Recover(const base::Context& ctx);

  // Replaces the organization's projection file with one built from its hot
  // raw segments and activated descriptors, through a temporary file beside
  // it moved into place at the end; on error the live file is unchanged and
  // the report empty. Holds the "organization:" lock; callers hold the
  // process lock exclusively.
  base::Result<RebuildReport> RebuildOrganization(const base::Context& ctx,
                                                  std::string_view organization_id,
                                                  base::Time now);

  // Activates a reviewed descriptor (projection version 1) of a pending
  // proposal as the organization's next projection version, with its field
  // index built; repeating an activation answers the active version without
  // writing. Safe beside a server in another process.
  base::Result<DescriptorActivation> ActivateDescriptor(const base::Context& ctx,
                                                        std::string_view organization_id,
                                                        const schema::Descriptor& reviewed,
                                                        base::Time now);
  // Moves a pending proposal to rejected; rejecting again succeeds.
  base::Status RejectDescriptorProposal(const base::Context& ctx,
                                        std::string_view organization_id,
                                        std::string_view signal, std::string_view field);

  // ---- Saved queries, alert rules and incidents (saved_queries.cc,
  // alert_rules.cc, alert_evaluation.cc, incidents.cc) and Web Push
  // subscriptions (push_subscriptions.cc). Every error is a fixed text;
  // database errors never leave these methods. ----

  // Creates (empty id) or updates under the expected revision; returns the
  // record as read back.
  base::Result<storage::SavedQuery> SaveQuery(const base::Context& ctx,
                                              const SavedQueryInput& input, base::Time now);
  base::Result<storage::SavedQuery> SavedQuery(const base::Context& ctx,
                                               std::string_view organization_id,
                                               std::string_view id);
  // By name, then identifier.
  base::Result<std::vector<storage::SavedQuery>> SavedQueries(const base::Context& ctx,
                                                              std::string_view organization_id);

  // Creates (expected revision 0) or updates; either makes the rule due.
  base::Result<storage::AlertRule> SaveAlertRule(const base::Context& ctx,
                                                 const AlertRuleInput& input, base::Time now);
  base::Result<storage::AlertRule> AlertRule(const base::Context& ctx,
                                             std::string_view organization_id,
                                             std::string_view id);
  base::Result<std::vector<storage::AlertRule>> AlertRules(const base::Context& ctx,
                                                           std::string_view organization_id);
  // One pass over at most 64 due rules, oldest due first, each query run
  // through `engine` without the control lock held.
  AlertPassResult EvaluateDueAlertRules(const base::Context& ctx, AlertQueryEngine& engine,
                                        const query::Budget& budget, base::Time now);

  // Inbox order: firing, pending, acknowledged, silenced, resolved; most
  // recently updated first within a state. Limit 1 to 1,000.
  base::Result<std::vector<Incident>> Incidents(const base::Context& ctx,
                                                std::string_view organization_id,
                                                bool include_resolved, int64_t limit);
  // "acknowledge", "silence" (until `silence_end`) or "resolve" by a user.
  base::Result<Incident> TransitionIncident(const base::Context& ctx,
                                            std::string_view organization_id,
                                            std::string_view incident_id, std::string_view action,
                                            std::string_view actor_user_id,
                                            std::optional<base::Time> silence_end, base::Time now);
  base::Result<std::vector<IncidentEvent>> IncidentEvents(const base::Context& ctx,
                                                          std::string_view organization_id,
                                                          std::string_view incident_id);

  base::Result<storage::PushSubscription> SavePushSubscription(const base::Context& ctx,
                                                               const PushSubscriptionInput& input,
                                                               base::Time now);
  base::Result<bool> HasPushSubscription(const base::Context& ctx,
                                         std::string_view organization_id,
                                         std::string_view user_id, std::string_view endpoint);
  // True when the endpoint still serves another organization afterwards.
  base::Result<bool> DeletePushSubscription(const base::Context& ctx,
                                            std::string_view organization_id,
                                            std::string_view user_id, std::string_view endpoint);
  base::Result<storage::PushSubscription> PushSubscription(const base::Context& ctx,
                                                           std::string_view organization_id,
                                                           std::string_view id);
  // At most 256 with active endpoints, by identifier.
  base::Result<std::vector<storage::PushSubscription>> PushSubscriptions(
      const base::Context& ctx, std::string_view organization_id);
  // Outcome "sent", "gone" or "failed".
  base::Status RecordPushResult(const base::Context& ctx, std::string_view organization_id,
                                std::string_view id, std::string_view outcome, base::Time now);

  // ---- Queries (query.cc, raw_query_candidate.cc) ----

  // Answers a parsed and validated tree within the budget: a logs query
  // over observed streams from raw segments, any other from the projection
  // or the five-minute rollups, with cold segments of the window merged in.
  // Errors include query::ErrSensitivePermission, ErrBudgetExceeded and
  // ErrValueType; on error no result. Safe on any number of tasks at once.
  base::Result<query::Result> Query(const base::Context& ctx, const query::AST& ast,
                                    const query::Scope& scope, const query::Budget& budget,
                                    base::Time now);
  // A logs query over observed streams, for materialized dashboard
  // results; "observed materialization is unavailable for this query"
  // when the scope holds none.
  base::Result<query::Result> QueryObserved(const base::Context& ctx, const query::AST& ast,
                                            const query::Scope& scope,
                                            const query::Budget& budget, base::Time now);

  // ---- Retention (retention.cc, archival.cc) ----

  // Applies each organization's effective retention at `now`: projection
  // deletes, incident and policy event pruning, cold archival and
  // retirement. An organization that fails does not stop the others; the
  // joined errors come back in `error`, with the totals of the
  // organizations completed.
  struct RetentionRun {
    RetentionReport report;
    std::optional<base::Error> error;
  };
  RetentionRun ApplyRetention(const base::Context& ctx, const RetentionPolicy& defaults,
                              base::Time now);
  // Completes archivals and retirements that an earlier process marked but
  // did not finish, each organization under its lock; for recovery at
  // start-up, archival first. The first error ends the work.
  base::Status FinishInterruptedArchival(const base::Context& ctx);
  base::Status FinishInterruptedRetention(const base::Context& ctx);
  // <root>/cold/<organization>/<signal>/<source>/<stream>/<base name of the
  // hot path>. Errors: "cold archive identity is invalid", "cold archive
  // signal is invalid", "cold archive segment name is invalid".
  base::Result<std::string> ColdArchivePath(std::string_view organization_id,
                                            std::string_view digest, std::string_view path,
                                            std::string_view source_id,
                                            std::string_view stream_id,
                                            std::string_view signal) const;

  // Admits an agent's alert transition for an enabled rule whose saved
  // query reads logs in exactly the source's scope, over a batch the source
  // delivered; a repeat answers the stored acknowledgement as a duplicate.
  base::Result<SourceAlertTransitionAck> RecordSourceAlertTransition(
      const base::Context& ctx, std::string_view credential,
      const model::AlertTransition& transition, base::Time now);

  // ---- Dashboards (dashboards.cc). Conflicts are ErrDashboardSlugConflict,
  // ErrDashboardRevisionConflict and ErrDashboardWidgetRevisionConflict. ----

  // The first of slug, slug-2, … slug-10000 no dashboard of the
  // organization uses ("new" and "import" are never suggested).
  base::Result<std::string> SuggestDashboardSlug(const base::Context& ctx,
                                                 std::string_view organization_id,
                                                 std::string_view slug);
  // Creates (no ID, expected revision 0) or updates; a given widget list
  // replaces the widgets. Returns the dashboard as read back by its slug.
  base::Result<storage::Dashboard> SaveDashboard(const base::Context& ctx,
                                                 const DashboardInput& input, base::Time now);
  base::Result<storage::Dashboard> Dashboard(const base::Context& ctx,
                                             std::string_view organization_id,
                                             std::string_view slug);
  // By name, then slug.
  base::Result<std::vector<storage::Dashboard>> Dashboards(const base::Context& ctx,
                                                           std::string_view organization_id);
  // The text, tree and scope a widget runs: its own, or its saved query's.
  base::Result<EffectiveQuery> EffectiveDashboardQuery(const base::Context& ctx,
                                                       std::string_view organization_id,
                                                       const DashboardPanel& widget);
  // Adds (no ID) or edits one widget; the dashboard's revision is untouched.
  base::Result<DashboardPanel> SaveDashboardWidget(const base::Context& ctx,
                                                   const DashboardWidgetInput& input,
                                                   base::Time now);
  // Removes a widget at its revision and renumbers the others 0..n-1.
  base::Status RemoveDashboardWidget(const base::Context& ctx, std::string_view organization_id,
                                     std::string_view dashboard_id, std::string_view widget_id,
                                     int64_t expected_revision, std::string_view actor_user_id,
                                     base::Time now);
  // Places and sizes every widget at once, at the dashboard's revision.
  base::Status SaveDashboardLayout(const base::Context& ctx, std::string_view organization_id,
                                   std::string_view dashboard_id, int64_t expected_revision,
                                   const std::vector<DashboardLayoutItem>& items,
                                   std::string_view actor_user_id, base::Time now);

  // The dashboard as a portable bundle: widgets by position, the saved
  // queries its shared widgets use under portable IDs.
  base::Result<DashboardExport> ExportDashboard(const base::Context& ctx,
                                                std::string_view organization_id,
                                                std::string_view slug);
  // Adds the bundle's saved queries, dashboard and widgets as new rows in
  // one transaction, all or nothing.
  base::Result<storage::Dashboard> ImportDashboard(const base::Context& ctx,
                                                   const DashboardImportInput& input,
                                                   base::Time now);

  // ---- Dashboard import drafts and notices (import_drafts.cc), bound to
  // the organization, user and session that made them. ----

  // Checks the bundle, proposes a free slug and keeps the converted bundle
  // for 15 minutes.
  base::Result<DashboardImportDraft> CreateDashboardImportDraft(
      const base::Context& ctx, std::string_view organization_id, std::string_view user_id,
      std::string_view session_token, const DashboardExport& bundle, int64_t max_rows,
      base::Time now);
  // Spends the draft once, then imports its bundle.
  base::Result<storage::Dashboard> ConsumeDashboardImportDraft(
      const base::Context& ctx, std::string_view organization_id, std::string_view user_id,
      std::string_view session_token, std::string_view draft_id, int64_t max_rows,
      base::Time now);
  // A one-shot status code for 5 minutes; returns its identifier.
  base::Result<std::string> CreateDashboardNotice(const base::Context& ctx,
                                                  std::string_view organization_id,
                                                  std::string_view user_id,
                                                  std::string_view session_token,
                                                  std::string_view code, base::Time now);
  // The notice's code, once; empty when there is none.
  base::Result<std::string> ConsumeDashboardNotice(const base::Context& ctx,
                                                   std::string_view organization_id,
                                                   std::string_view user_id,
                                                   std::string_view session_token,
                                                   std::string_view notice_id, base::Time now);

  // ---- Projector wake-up ----

  // Waits until ingest (or a policy change) asks for a projector pass, the
  // timeout passes or the context ends; true when a wake was pending. Wakes
  // coalesce: several before one wait count once.
  bool WaitProjectorWake(const base::Context& ctx, base::Duration timeout);

 private:
  friend class StoreTestPeer;

  // The full watermark as read for envelope checks.
  struct StreamWatermark {
    uint64_t sequence = 0;
    std::string segment_digest;
    model::BatchEnvelope envelope;
    bool found = false;
    bool framed = false;
  };

  Store(std::string root, base::SqliteDb control, segment::Store segments);

  // Exclusive use of the control connection; fails once the store is closed.
  base::Result<std::unique_lock<std::mutex>> LockControl();

  // Named locks, created on first use and kept for the life of the store.
  std::mutex& NamedLock(const std::string& name);
  std::mutex& SourceLock(std::string_view source_id);
  void NotifyProjector();
  std::string OrganizationProjectionPath(std::string_view organization_id) const;
  base::Status BackfillSegmentRetentionMetadata(const base::Context& ctx);

  base::Result<Source> SourceByID(const base::Context& ctx, std::string_view source_id);
  base::Result<std::string> SourceCredential(std::string_view source_id);

  // `encoded` is the batch's canonical encoding when the caller already has
  // it (from matching the envelope), else null.
  base::Result<Ack> IngestAuthenticated(const base::Context& ctx, const Source& source,
                                        const model::Batch& batch,
                                        const model::BatchEnvelope* envelope,
                                        const std::string* encoded, base::Time now);
  // The answer to a batch that repeats its stream's head: the duplicate
  // acknowledgement when its segment digest is the head's, else refused.
  base::Result<Ack> AnswerRepetition(const base::Context& ctx, const Source& source,
                                     const model::Batch& batch,
                                     const model::BatchEnvelope* envelope, std::string_view encoded,
                                     std::string_view head_digest, std::string_view batch_digest);
  // Whether the catalogued segment is in the hot tree with no move or
  // deletion pending; false for a retired (uncatalogued) one.
  base::Result<bool> HeadSegmentIsHot(const base::Context& ctx, std::string_view digest);
  // A stream's acknowledged head.
  struct Watermark {
    uint64_t sequence = 0;
    std::string segment_digest;  // digest of the head's raw segment file
  };
  // The head; nullopt when the stream has no acknowledged batch.
  base::Result<std::optional<Watermark>> ReadWatermark(const base::Context& ctx,
                                                       std::string_view source_id,
                                                       std::string_view stream_id);
  base::Result<StreamWatermark> ReadStreamWatermark(const base::Context& ctx,
                                                    std::string_view source_id,
                                                    std::string_view stream_id);
  base::Result<NativeReplay> CheckEnvelope(const base::Context& ctx, const Source& source,
                                           const model::BatchEnvelope& envelope);
  base::Status BackfillAcknowledgedEnvelope(const base::Context& ctx, std::string_view digest,
                                            const model::Batch& batch,
                                            const model::BatchEnvelope& envelope);

  // Quota admission and the catalogue write.
  base::Status AdmitCommittedEnvelope(const base::Context& ctx, const segment::Committed& committed,
                                      const model::Scope& scope, const model::Batch& batch,
                                      const model::BatchEnvelope* envelope, base::Time now);
  base::Status CheckCommittedQuota(const base::Context& ctx, std::string_view organization_id,
                                   const segment::Committed& committed);
  base::Result<int64_t> organizationStorageBytes(std::string_view organization_id);
  base::Status RecordCommittedAtEnvelope(const base::Context& ctx,
                                         const segment::Committed& committed,
                                         const model::Scope& scope, const model::Batch& batch,
                                         const model::BatchEnvelope* envelope, base::Time now);

  base::Result<std::string> StreamProjectionMode(const base::Context& ctx,
                                                 std::string_view source_id,
                                                 std::string_view stream_id,
                                                 std::string_view signal);
  base::Result<RetentionPolicy> EffectiveRetention(const base::Context& ctx,
                                                   std::string_view organization_id,
                                                   const RetentionPolicy& defaults);

  // ---- Query routes (query.cc, cold_query.cc, raw_query_candidate.cc) ----
  base::Result<query::Result> QueryProjected(const base::Context& ctx, const query::AST& ast,
                                             const query::Scope& scope,
                                             const query::Budget& budget, base::Time now);
  base::Result<query::Result> QueryRawCandidate(const base::Context& ctx, const query::AST& ast,
                                                const query::Scope& scope,
                                                const query::Budget& budget, base::Time now);
  // Catalogued segments of the query window, newest first: cold ones only,
  // or hot and cold with `include_hot`.
  base::Result<RawQuerySegments> RawSegmentsForQuery(const base::Context& ctx, base::Time now,
                                                     bool include_hot, const query::AST& ast,
                                                     const query::Scope& scope);
  // Reads the segments' records in the window that pass the filters into
  // `records`, charging `used` and the result's statistics.
  base::Status AppendRawQuerySegments(const base::Context& ctx,
                                      const std::vector<RawQuerySegment>& segments,
                                      const query::Registry* registry, query::Result& result,
                                      const query::AST& ast, const query::Budget& budget,
                                      base::Time now, std::vector<ProjectedRecord>& records,
                                      int64_t& used);

  // ---- Retention steps (retention.cc, archival.cc); the caller holds the
  // organization's lock ----
  base::Result<std::vector<std::string>> RetentionOrganizations(const base::Context& ctx);
  base::Result<RetentionReport> ApplyOrganizationRetention(const base::Context& ctx,
                                                           std::string_view organization_id,
                                                           base::Time now,
                                                           const RetentionPolicy& policy);
  // On error the counts reached so far are in `counts`.
  base::Status ArchiveHotSegments(const base::Context& ctx, std::string_view organization_id,
                                  std::string_view signal, std::string_view cutoff,
                                  base::Time now, SegmentCounts& counts);
  base::Status FinalizeArchiving(const base::Context& ctx, std::string_view organization_id,
                                 SegmentCounts& counts);
  base::Status FinalizeRetiring(const base::Context& ctx, std::string_view organization_id,
                                SegmentCounts& counts);

  const std::string root_;
  base::SqliteDb control_;
  std::mutex control_mu_;  // guards control_
  bool closed_ = false;    // guarded by control_mu_
  const segment::Store segments_;
  base::RandomSource* random_;

  std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;

  // ---- Rebuild and activation steps (rebuild.cc, activation.cc) ----
  base::Result<bool> OrganizationHasSource(const base::Context& ctx,
                                           std::string_view organization_id);
  base::Result<std::vector<RebuildSegment>> RebuildSegments(const base::Context& ctx,
                                                            std::string_view organization_id);
  base::Result<std::vector<schema::Descriptor>> ActivatedDescriptors(
      const base::Context& ctx, std::string_view organization_id);
  // Records the active descriptor as the activated form of its proposal;
  // consistent when the proposal already is exactly that.
  base::Status MarkProposalActivated(const base::Context& ctx, std::string_view organization_id,
                                     const schema::Descriptor& descriptor);

  // ---- Projector state (projector.cc, projection_db.cc) ----
  base::Result<std::vector<PendingProjection>> PendingProjections(const base::Context& ctx);
  ProjectPassResult ProjectPendingGroup(const base::Context& ctx, const ProjectionGroup& group);
  void SetAside(const PendingProjection& segment, const base::Error& error);
  base::Result<storage::ProjectionStatus> ReadProjectionStatus(const base::Context& ctx,
                                                               std::string_view organization_id,
                                                               base::Time now);
  // The organization's cached writable projection handle, opened on first
  // use and re-checked by device and inode on every later call. The caller
  // holds the "organization:" lock and never closes the handle.
  base::Result<base::SqliteDb*> Projection(const base::Context& ctx,
                                           std::string_view organization_id);
  void CloseProjections();

  std::mutex projector_mu_;  // one pass at a time
  struct ProjectionHandle {
    std::unique_ptr<base::SqliteDb> db;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  std::mutex projection_mu_;  // guards projections_ only
  std::map<std::string, ProjectionHandle, std::less<>> projections_;
  // Segments that can never be projected, by digest, with their
  // organization and error; skipped until the process restarts.
  struct SetAsideSegment {
    std::string organization_id;
    base::Error error;
  };
  std::mutex set_aside_mu_;
  std::map<std::string, SetAsideSegment, std::less<>> set_aside_;
};

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_STORE_H_
