// admin enrollment create, admin descriptors, admin retention set and admin
// web-push generate-key: the operational side of an installation.
#include "base/flags.h"
#include "base/p256.h"
#include "cmd/commands.h"
#include "cmd/operator.h"
#include "cmd/output.h"
#include "cmd/server_flags.h"
#include "config/private_file.h"
#include "model/scope.h"

namespace skelmir::cmd {
namespace {

constexpr char kSourcesDevelopmentHelp[] =
    "allow non-root configuration ownership for local development";

}  // namespace

base::Status AdminEnrollmentCreateCommand(const Args& args) {
  base::FlagSet flags("admin enrollment create");
  auto shared = AddServerConfigFlags(flags, kSourcesDevelopmentHelp);
  std::string actor, source_id, output_file;
  access::Scope scope;
  base::Duration lifetime = 0;
  flags.StringVar(&actor, "actor-user-id", "", "organization member creating the enrollment");
  flags.StringVar(&scope.organization_id, "organization-id", "", "organization identifier");
  flags.StringVar(&source_id, "source-id", "", "new source identifier");
  flags.StringVar(&scope.project_id, "project-id", "", "project identifier");
  flags.StringVar(&scope.environment_id, "environment-id", "", "environment identifier");
  flags.StringVar(&scope.service_id, "service-id", "", "service identifier");
  flags.DurationVar(&lifetime, "lifetime", 15 * base::kMinute, "single-use enrollment lifetime");
  flags.StringVar(&output_file, "output-file", "", "new mode-0600 enrollment-token file");
  if (auto ok = ParseCommandFlags(flags, args,
                                  "admin enrollment create accepts no positional arguments");
      !ok) {
    return ok;
  }
  auto cfg = shared->Load();
  if (!cfg) return base::Fail(cfg.error());
  DataDirectory dir;
  if (auto ok = dir.Open(*cfg, LockMode::kShared); !ok) return ok;
  if (auto ok = RequirePermission(dir.identity(), actor, scope, "sources.manage",
                                  "actor is not authorized to manage sources in the requested scope");
      !ok) {
    return ok;
  }
  if (auto ok = dir.identity().ValidateResourceScope(OperationContext(), scope); !ok) return ok;
  const model::Scope source_scope{.organization_id = scope.organization_id,
                                  .project_id = scope.project_id,
                                  .environment_id = scope.environment_id,
                                  .service_id = scope.service_id};
  auto created = dir.store().CreateEnrollment(OperationContext(), source_id, source_scope, actor,
                                              lifetime, NowUTC());
  if (!created) return base::Fail(created.error());
  const auto& [token, enrollment] = *created;
  if (auto written = config::WriteEnrollmentToken(output_file, token); !written) {
    // Only the token's digest is stored: an enrollment whose token was not
    // delivered could never be redeemed, so it is cancelled at once.
    auto cancelled = dir.store().CancelEnrollment(OperationContext(), token);
    if (cancelled) {
      return base::Fail(base::Error::WithCause(
          "persist enrollment token: " + written.error().message() + "; enrollment was cancelled",
          written.error()));
    }
    return base::Fail(base::Error::WithCause(
        "persist enrollment token: " + written.error().message() +
            "; automatic cancellation also failed: " + cancelled.error().message(),
        written.error()));
  }
  JsonLine out;
  out.w().StringMember("source_id", enrollment.source_id);
  out.TimeMember("expires_at", enrollment.expires_at);
  return out.Print();
}

base::Status AdminDescriptorListCommand(const Args&) {
  return NotAvailable("admin descriptors list");
}

base::Status AdminDescriptorActivateCommand(const Args&) {
  return NotAvailable("admin descriptors activate");
}

base::Status AdminDescriptorRejectCommand(const Args&) {
  return NotAvailable("admin descriptors reject");
}

base::Status AdminRetentionSetCommand(const Args& args) {
  base::FlagSet flags("admin retention set");
  auto shared = AddServerConfigFlags(flags, kSourcesDevelopmentHelp);
  storage::SetRetentionInput input;
  storage::RetentionPolicy& p = input.policy;
  flags.StringVar(&input.actor_user_id, "actor-user-id", "", "organization owner changing retention");
  flags.StringVar(&input.organization_id, "organization-id", "", "organization identifier");
  flags.Int64Var(&p.raw_logs_days, "raw-logs-days", 0, "raw log retention in days");
  flags.Int64Var(&p.raw_traces_days, "raw-traces-days", 0, "raw trace retention in days");
  flags.Int64Var(&p.raw_metrics_days, "raw-metrics-days", 0, "raw metric retention in days");
  flags.Int64Var(&p.cold_raw_days, "cold-raw-days", 0,
                 "cold forensic raw-segment retention in days");
  flags.BoolVar(&p.delete_cold_raw, "delete-cold-raw", false,
                "explicitly delete cold raw segments after their retention window");
  flags.Int64Var(&p.metric_rollups_days, "metric-rollups-days", 0,
                 "five-minute metric rollup retention in days");
  flags.Int64Var(&p.evidence_days, "evidence-days", 0,
                 "deployment, incident, and audit evidence retention in days");
  flags.StringVar(&input.approve_extension_for, "approve-extension", "",
                  "exact organization identifier approving retention beyond server defaults");
  flags.Int64Var(&input.quota_bytes, "quota-bytes", 0,
                 "positive storage quota required for an approved extension");
  if (auto ok =
          ParseCommandFlags(flags, args, "admin retention set accepts no positional arguments");
      !ok) {
    return ok;
  }
  auto cfg = shared->Load();
  if (!cfg) return base::Fail(cfg.error());
  input.defaults = cfg->retention;
  DataDirectory dir;
  if (auto ok = dir.Open(*cfg, LockMode::kShared); !ok) return ok;
  const access::Scope scope{.organization_id = input.organization_id};
  if (auto ok = dir.identity().ValidateResourceScope(OperationContext(), scope); !ok) return ok;
  if (auto ok = RequirePermission(
          dir.identity(), input.actor_user_id, scope, "organization.manage",
          "actor is not authorized to change retention for the requested organization");
      !ok) {
    return ok;
  }
  auto stored = dir.store().SetOrganizationRetention(OperationContext(), input, NowUTC());
  if (!stored) return base::Fail(stored.error());
  auto json = stored->ToJSON();
  if (!json) return base::Fail(json.error());
  return PrintLine(*json);
}

base::Status AdminWebPushGenerateKeyCommand(const Args& args) {
  base::FlagSet flags("admin web-push generate-key");
  std::string output_file;
  flags.StringVar(&output_file, "output-file", "", "new mode-0600 Web Push private-key file");
  if (auto ok = flags.Parse(args); !ok) return ok;
  if (!flags.Args().empty() || output_file.empty()) {
    return base::Fail(
        "admin web-push generate-key requires --output-file and no positional arguments");
  }
  auto key = base::GenerateP256PrivateScalar();
  if (!key) return base::Fail("generate Web Push private key");
  if (auto ok = config::WriteWebPushPrivateKey(output_file, *key); !ok) return ok;
  JsonLine out;
  out.w().StringMember("private_key_file", output_file);
  return out.Print();
}

}  // namespace skelmir::cmd
