// check, migrate and query: the maintenance commands.
#include <unistd.h>

#include <optional>

#include "base/files.h"
#include "base/flags.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/operator.h"
#include "cmd/output.h"
#include "cmd/server_flags.h"
#include "query/parse.h"
#include "query/plan.h"

namespace skelmir::cmd {

namespace {

// In bytes. The error text in QueryCommand spells this number out, so the two must change
// together.
constexpr size_t kMaxQueryInput = 16384;
// Handed to the query parser; the row limit of the configuration goes to the store separately, in
// the budget.
constexpr int64_t kQueryCommandRowCap = 10000;

}  // namespace

// Takes the directory through lock, store, recovery and identity services, and prints "ok" only
// when each step succeeded. The first failure is returned as it is, and the destructor of `dir`
// closes whatever was opened by then.
base::Status CheckCommand(const Args& args) {
  auto cfg = CommandConfig("check", args);
  if (!cfg) return base::Fail(cfg.error());
  DataDirectory dir;
  // Recovery rewrites the catalogue, so check holds the directory alone.
  if (auto ok = dir.Lock(*cfg, LockMode::kExclusive); !ok) return ok;
  if (auto ok = dir.OpenStore(); !ok) return ok;
  if (auto ok = dir.store().Recover(OperationContext()); !ok) return ok;
  if (auto ok = dir.OpenIdentity(); !ok) return ok;
  return PrintLine("ok");
}

// Runs an optional rebuild, then recovery, then optional retention, all under one exclusive lock.
// Results are collected on the way and printed at the end, so a failure in a later step prints no
// report even though the earlier steps have already run.
base::Status MigrateCommand(const Args& args) {
  base::FlagSet flags("migrate");
  auto shared = AddServerConfigFlags(flags, kDevelopmentConfigHelp);
  std::string rebuild;
  std::string approve;
  bool apply_retention = false;
  flags.StringVar(&rebuild, "rebuild-organization", "",
                  "organization projection to rebuild from raw truth");
  flags.StringVar(&approve, "approve-rebuild-organization", "",
                  "exact organization identifier approving destructive projection replacement");
  flags.BoolVar(&apply_retention, "apply-retention", false,
                "apply configured retention and compaction after recovery");
  if (auto ok = ParseCommandFlags(flags, args, "migrate accepts no positional arguments"); !ok) {
    return ok;
  }
  // Both approval checks come before the configuration is loaded and the lock taken, so a refused
  // rebuild leaves the data directory untouched. An approval alone fails here; a rebuild of "a"
  // approved as "b", or not approved, fails in the next check.
  if (!approve.empty() && rebuild.empty()) {
    return base::Fail("approve-rebuild-organization requires rebuild-organization");
  }
  if (!rebuild.empty() && approve != rebuild) {
    return base::Fail(
        "projection rebuild requires the exact organization identifier in "
        "approve-rebuild-organization");
  }
  auto cfg = shared->Load();
  if (!cfg) return base::Fail(cfg.error());
  DataDirectory dir;
  if (auto ok = dir.Lock(*cfg, LockMode::kExclusive); !ok) return ok;
  if (auto ok = dir.OpenStore(); !ok) return ok;
  // Stays empty unless a rebuild was asked for; the choice of output below relies on that.
  std::optional<storage::RebuildReport> rebuilt;
  if (!rebuild.empty()) {
    auto report = dir.store().RebuildOrganization(OperationContext(), rebuild, NowUTC());
    if (!report) return base::Fail(report.error());
    rebuilt = std::move(*report);
  }
  if (auto ok = dir.store().Recover(OperationContext()); !ok) return ok;
  std::optional<std::string> retention;
  if (apply_retention) {
    // The run carries its error beside its report, so the error has to be looked at before the
    // report is used.
    auto run = dir.store().ApplyRetention(OperationContext(), cfg->retention, NowUTC());
    if (run.error) return base::Fail(*run.error);
    auto json = run.report.ToJSON();
    if (!json) return base::Fail(json.error());
    retention = std::move(*json);
  }
  if (auto ok = dir.OpenIdentity(); !ok) return ok;
  // `retention` is set only under -apply-retention, so it also tells whether evidence is to be
  // pruned. This waits until here because pruning goes through the identity services, which have
  // just been opened.
  if (retention) {
    auto pruned = dir.identity().PruneEvidence(
        OperationContext(), static_cast<int>(cfg->retention.evidence_days), NowUTC());
    if (!pruned) return base::Fail(pruned.error());
  }
  // With both reports the line is one object with the members "rebuild" and "retention"; a single
  // report is printed bare, without that wrapper, and with neither the line is "ok".
  if (rebuilt && retention) {
    return PrintLine("{\"rebuild\":" + rebuilt->ToJSON() + ",\"retention\":" + *retention + "}");
  }
  if (rebuilt) return PrintLine(rebuilt->ToJSON());
  if (retention) return PrintLine(*retention);
  return PrintLine("ok");
}

// Reads the query text from standard input, parses it, authorizes the actor and only then runs it
// against the store. The one scope filled by the flags serves the permission check, the existence
// check and the query itself, so the query covers the scope that was authorized.
base::Status QueryCommand(const Args& args) {
  base::FlagSet flags("query");
  auto shared = AddServerConfigFlags(flags, "allow non-root config ownership for local development");
  std::string actor;
  access::Scope scope;
  flags.StringVar(&actor, "actor-user-id", "", "authorized user executing the local query");
  flags.StringVar(&scope.organization_id, "organization-id", "", "organization identifier");
  flags.StringVar(&scope.project_id, "project-id", "", "optional project identifier");
  flags.StringVar(&scope.environment_id, "environment-id", "", "optional environment identifier");
  flags.StringVar(&scope.service_id, "service-id", "", "optional service identifier");
  if (auto ok = ParseCommandFlags(
          flags, args, "query accepts no positional arguments; provide query text on stdin");
      !ok) {
    return ok;
  }
  auto input = base::ReadBounded(STDIN_FILENO, kMaxQueryInput, "stdin");
  // The size counts before trimming, so surrounding blanks use up the limit too: 16384 bytes pass,
  // 16385 fail.
  if (!input || input->size() > kMaxQueryInput) {
    return base::Fail("query input exceeds 16384 bytes");
  }
  // Parsing comes before the directory is opened, so a malformed query fails without taking the
  // lock.
  auto ast = query::Parse(base::TrimSpace(*input), kQueryCommandRowCap);
  if (!ast) return base::Fail(ast.error());

  DataDirectory dir;
  auto cfg = OpenAuthorized(*shared, dir,
                            {actor, "telemetry.query", scope, scope,
                             "actor is not authorized to query the requested scope"});
  if (!cfg) return base::Fail(cfg.error());
  // A second, softer permission: a denial does not end the command but runs the query with
  // `sensitive` false. Only an error of the check itself is returned.
  auto sensitive =
      dir.identity().access().Authorize(OperationContext(), actor, scope, "telemetry.sensitive");
  if (!sensitive) return base::Fail(sensitive.error());
  const query::Scope query_scope{.organization_id = scope.organization_id,
                                 .project_id = scope.project_id,
                                 .environment_id = scope.environment_id,
                                 .service_id = scope.service_id,
                                 .sensitive = sensitive->allowed};
  const query::Budget budget{.max_duration = cfg->query.max_duration,
                             .max_rows = cfg->query.max_rows,
                             .max_scanned_bytes = cfg->query.max_scanned_bytes,
                             .max_memory_bytes = cfg->query.max_memory_bytes};
  auto result = dir.store().Query(OperationContext(), *ast, query_scope, budget, NowUTC());
  if (!result) return base::Fail(result.error());
  return PrintLine(result->ToJson());
}

}  // namespace skelmir::cmd
