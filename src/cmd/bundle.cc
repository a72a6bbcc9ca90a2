// export and import: one dashboard as a portable bundle between
// organizations or installations.
#include <unistd.h>

#include "base/files.h"
#include "base/flags.h"
#include "base/json_scan.h"
#include "base/json_writer.h"
#include "cmd/commands.h"
#include "cmd/operator.h"
#include "cmd/output.h"
#include "cmd/server_flags.h"
#include "storage/bundle.h"

namespace skelmir::cmd {
namespace {

// Moves one dashboard out of or into an organization as JSON on the standard streams. Both
// commands parse their flags first, then open the data directory through OpenAuthorized, which
// ties the action to a named user and a permission, and only then use the store. Import does more
// before that point: it compares the approval and reads the whole bundle, so bad input fails
// before the data directory is opened. It then checks the scope of each saved query ahead of the
// one call that stores the dashboard.
constexpr char kBundleSize[] = "dashboard import must contain one JSON value no larger than 1 MiB";

// Reads one bundle from `fd`: at most 1 MiB, exactly one JSON value of the
// bundle's shape. The messages are this command's own, whatever the store's
// reader says about the same input.
base::Result<storage::DashboardExport> ReadDashboardBundle(int fd) {
  auto input = base::ReadBounded(fd, storage::kMaxBundleBytes, "stdin");
  // A failed read and an oversized input share one message. The limit itself is allowed; one byte
  // more is not.
  if (!input || input->size() > storage::kMaxBundleBytes) return base::Fail(kBundleSize);
  std::string_view all = *input;
  // If no complete value is found, the whole input goes to the strict reader and the remainder is
  // empty. For an object of n bytes followed by a newline, the reader gets n bytes and the newline
  // is left for the whitespace check.
  const size_t end = base::FirstJsonValueLength(all).value_or(all.size());
  auto bundle = storage::StrictDashboardBundle(all.substr(0, end));
  // The shape is judged before the remainder, so a bad first value with text after it is reported
  // as invalid JSON and not as a size failure.
  if (!bundle) return base::Fail("dashboard import JSON is invalid");
  if (!base::IsJsonSpaceOnly(all.substr(end))) return base::Fail(kBundleSize);
  return bundle;
}

}  // namespace

base::Status ExportCommand(const Args& args) {
  base::FlagSet flags("export");
  auto shared = AddServerConfigFlags(flags, kDevelopmentConfigHelp);
  std::string actor, slug;
  access::Scope scope;
  flags.StringVar(&actor, "actor-user-id", "", "authorized user exporting the dashboard");
  flags.StringVar(&scope.organization_id, "organization-id", "", "organization identifier");
  flags.StringVar(&slug, "dashboard", "", "dashboard slug");
  // The flags write into the locals above, so actor, scope and slug hold their final values only
  // after this call.
  if (auto ok = ParseCommandFlags(flags, args, "export accepts no positional arguments"); !ok) {
    return ok;
  }
  DataDirectory dir;
  // OpenAuthorized receives dir to open, so the store is used only once cfg has been checked.
  auto cfg = OpenAuthorized(
      *shared, dir,
      {actor, "dashboards.read", scope, scope,
       "actor is not authorized to export dashboards for the requested organization", true});
  if (!cfg) return base::Fail(cfg.error());
  auto bundle = dir.store().ExportDashboard(OperationContext(), scope.organization_id, slug);
  if (!bundle) return base::Fail(bundle.error());
  std::string out;
  base::JsonWriter w(out, base::JsonStyle::kIndented);
  w.RawValue(bundle->ToJSON());
  // The text is built in memory and the writer checked before anything is printed, so a writer
  // failure leaves standard output empty.
  if (!w.status()) return w.status();
  out += '\n';
  return WriteAll(STDOUT_FILENO, out);
}

base::Status ImportCommand(const Args& args) {
  base::FlagSet flags("import");
  auto shared = AddServerConfigFlags(flags, kDevelopmentConfigHelp);
  std::string actor, organization_id, approval;
  flags.StringVar(&actor, "actor-user-id", "", "authorized user importing the dashboard");
  flags.StringVar(&organization_id, "organization-id", "", "destination organization identifier");
  flags.StringVar(&approval, "approve-organization", "",
                  "exact destination organization identifier approving the import");
  if (auto ok = ParseCommandFlags(
          flags, args,
          "import accepts no positional arguments; provide one dashboard bundle on stdin");
      !ok) {
    return ok;
  }
  // Both flags default to empty and would then match each other, so emptiness is tested first. The
  // comparison is exact: org_a does not approve ORG_A.
  if (organization_id.empty() || approval != organization_id) {
    return base::Fail(
        "dashboard import requires the exact organization identifier in approve-organization");
  }
  auto bundle = ReadDashboardBundle(STDIN_FILENO);
  if (!bundle) return base::Fail(bundle.error());

  const access::Scope scope{.organization_id = organization_id};
  DataDirectory dir;
  auto cfg = OpenAuthorized(
      *shared, dir,
      {actor, "dashboards.manage", scope, scope,
       "actor is not authorized to import dashboards for the requested organization", true});
  if (!cfg) return base::Fail(cfg.error());
  // Every saved query must land in a scope that exists in the destination;
  // which level is missing is not shown.
  for (const storage::SavedQueryDefinition& saved : bundle->saved_queries) {
    // The organization comes from the flag and only the lower levels from the bundle, so a saved
    // query is checked against the destination.
    const access::Scope query_scope{.organization_id = organization_id,
                                    .project_id = saved.scope.project_id,
                                    .environment_id = saved.scope.environment_id,
                                    .service_id = saved.scope.service_id};
    if (!dir.identity().ValidateResourceScope(OperationContext(), query_scope)) {
      return base::Fail("dashboard import references an unavailable resource scope");
    }
  }
  // The bundle is moved into the input, so this must come after the loop that reads its saved
  // queries. The row limit is the one in this installation's configuration.
  storage::DashboardImportInput input{.organization_id = organization_id,
                                      .actor_user_id = actor,
                                      .max_rows = cfg->query.max_rows,
                                      .bundle = std::move(*bundle)};
  auto dashboard = dir.store().ImportDashboard(OperationContext(), input, NowUTC());
  if (!dashboard) return base::Fail(dashboard.error());
  JsonLine out;
  out.w().IntMember("version", 2);
  out.w().StringMember("organization_id", dashboard->organization_id);
  out.w().StringMember("dashboard_id", dashboard->id);
  out.w().StringMember("slug", dashboard->slug);
  return out.Print();
}

}  // namespace skelmir::cmd
