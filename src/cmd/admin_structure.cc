// admin project/environment/service create and admin invitation create and
// accept: shaping an organization on behalf of its owner.
#include "base/crypto.h"
#include "base/flags.h"
#include "cmd/commands.h"
#include "cmd/operator.h"
#include "cmd/server_flags.h"
#include "identity/secret_file.h"

namespace skelmir::cmd {
namespace {

// Each command here registers its flags, opens the data directory, makes one call on the
// organizations service and prints a JSON line from what came back. The three create commands go
// through CreateCommand, whose Begin has to succeed before the directory's identity store is used.
// Invitation create does its own opening steps, because it also has to hand a token to a file and
// undo the invitation when that fails. Accept names no actor: it presents the token read from such
// a file together with a user identifier.
constexpr char kStructureDevelopmentHelp[] =
    "allow non-root configuration ownership for local development";
constexpr char kInvitationDevelopmentHelp[] =
    "allow non-root configuration and token ownership for local development";
// The one permission asked for by the three create commands and by invitation create. Accepting an
// invitation does not ask for it.
constexpr char kManage[] = "organization.manage";

// The flags and opening steps the three create commands share.
struct CreateCommand {
  // Only the shared server flags are registered here. Each command adds its own afterwards and
  // before Begin, since Begin parses and a flag added later would be unknown to it.
  explicit CreateCommand(const char* path) : flags(path) {
    shared = AddServerConfigFlags(flags, kStructureDevelopmentHelp);
  }
  // Parses, loads the configuration, opens the data directory, authorizes
  // the actor on the organization and checks that `parent` exists.
  base::Status Begin(const Args& args, const std::string& positional, std::string_view denial,
                     const access::Scope& parent) {
    // Parsing has to come first. `parent` is a reference to the scope the caller bound to its
    // flags, and `actor` is bound the same way, so both are still empty before this line and hold
    // the command line's values after it.
    if (auto ok = ParseCommandFlags(flags, args, positional); !ok) return ok;
    // Two scopes go in. For a service under organization o1, project p1 and environment e1, the
    // actor needs the permission on {o1} alone, while the parent looked up is the full {o1, p1,
    // e1}.
    auto cfg = OpenAuthorized(
        *shared, dir,
        {actor, kManage, access::Scope{.organization_id = parent.organization_id}, parent, denial});
    // The configuration is only tested for failure and then dropped; what the commands go on to
    // use is the opened `dir`.
    if (!cfg) return base::Fail(cfg.error());
    return base::Ok();
  }

  // The flag set is given the addresses of `actor` and of the caller's locals, so this object must
  // stay where it is between registration and Begin.
  base::FlagSet flags;
  std::unique_ptr<ServerConfigFlags> shared;
  // Kept as a member so that it is still open when Begin returns and the command makes its create
  // call.
  DataDirectory dir;
  // Used for the authorization in Begin; the create calls that follow are not given it.
  std::string actor;
};

}  // namespace

// The parent of a project is the organization itself, so `parent` carries no project or
// environment and Begin checks the organization alone.
base::Status AdminProjectCreateCommand(const Args& args) {
  CreateCommand cmd("admin project create");
  access::Scope parent;
  std::string slug, name;
  cmd.flags.StringVar(&cmd.actor, "actor-user-id", "", "organization owner creating the project");
  cmd.flags.StringVar(&parent.organization_id, "organization-id", "", "organization identifier");
  cmd.flags.StringVar(&slug, "slug", "", "project slug");
  cmd.flags.StringVar(&name, "name", "", "project name");
  if (auto ok = cmd.Begin(args, "admin project create accepts no positional arguments",
                          "actor is not authorized to create projects for the requested organization",
                          parent);
      !ok) {
    return ok;
  }
  // The identity store is reachable only because Begin opened the directory, and nothing has been
  // created up to this point, so an earlier failure leaves no trace to undo.
  auto project = cmd.dir.identity().organizations().CreateProject(
      OperationContext(), parent.organization_id, slug, name);
  if (!project) return base::Fail(project.error());
  // The members come from the returned record and not from the flags, so the output shows what the
  // service reports, including the new identifier.
  JsonLine out;
  out.w().StringMember("organization_id", project->organization_id);
  out.w().StringMember("project_id", project->id);
  out.w().StringMember("slug", project->slug);
  return out.Print();
}

// Works like project creation with one more level: the parent scope also names the project the
// environment goes under.
base::Status AdminEnvironmentCreateCommand(const Args& args) {
  CreateCommand cmd("admin environment create");
  access::Scope parent;
  std::string slug, name;
  cmd.flags.StringVar(&cmd.actor, "actor-user-id", "",
                      "organization owner creating the environment");
  cmd.flags.StringVar(&parent.organization_id, "organization-id", "", "organization identifier");
  cmd.flags.StringVar(&parent.project_id, "project-id", "", "parent project identifier");
  cmd.flags.StringVar(&slug, "slug", "", "environment slug");
  cmd.flags.StringVar(&name, "name", "", "environment name");
  // A missing project is caught here as a missing parent, before the create call is made.
  if (auto ok = cmd.Begin(
          args, "admin environment create accepts no positional arguments",
          "actor is not authorized to create environments for the requested organization", parent);
      !ok) {
    return ok;
  }
  // These are the same organization and project that Begin has just checked, taken from the same
  // `parent` object.
  auto env = cmd.dir.identity().organizations().CreateEnvironment(
      OperationContext(), parent.organization_id, parent.project_id, slug, name);
  if (!env) return base::Fail(env.error());
  JsonLine out;
  out.w().StringMember("organization_id", env->organization_id);
  out.w().StringMember("project_id", env->project_id);
  out.w().StringMember("environment_id", env->id);
  out.w().StringMember("slug", env->slug);
  return out.Print();
}

// The deepest of the three creates: its parent is an environment, so all three identifiers in the
// scope are bound to flags.
base::Status AdminServiceCreateCommand(const Args& args) {
  CreateCommand cmd("admin service create");
  access::Scope parent;
  std::string slug, name;
  cmd.flags.StringVar(&cmd.actor, "actor-user-id", "",
                      "organization owner creating the application service");
  cmd.flags.StringVar(&parent.organization_id, "organization-id", "", "organization identifier");
  cmd.flags.StringVar(&parent.project_id, "project-id", "", "parent project identifier");
  cmd.flags.StringVar(&parent.environment_id, "environment-id", "", "parent environment identifier");
  cmd.flags.StringVar(&slug, "slug", "", "application service slug");
  cmd.flags.StringVar(&name, "name", "", "application service name");
  // Permission is still judged on the organization alone; the project and environment count only
  // towards the parent check.
  if (auto ok = cmd.Begin(
          args, "admin service create accepts no positional arguments",
          "actor is not authorized to create application services for the requested organization",
          parent);
      !ok) {
    return ok;
  }
  // The three parent identifiers go in from the outermost to the innermost, followed by the slug
  // and then the name. All are strings, so the compiler would not notice a swapped pair.
  auto service = cmd.dir.identity().organizations().CreateApplicationService(
      OperationContext(), parent.organization_id, parent.project_id, parent.environment_id, slug,
      name);
  if (!service) return base::Fail(service.error());
  JsonLine out;
  out.w().StringMember("organization_id", service->organization_id);
  out.w().StringMember("project_id", service->project_id);
  out.w().StringMember("environment_id", service->environment_id);
  out.w().StringMember("service_id", service->id);
  out.w().StringMember("slug", service->slug);
  return out.Print();
}

// The token exists only once the invitation has been stored, so the file is necessarily written
// second, and a failed write has to be answered by cancelling the invitation.
base::Status AdminInvitationCreateCommand(const Args& args) {
  base::FlagSet flags("admin invitation create");
  auto shared = AddServerConfigFlags(flags, kInvitationDevelopmentHelp);
  std::string actor, organization_id, email, output_file;
  base::Duration lifetime = 0;
  flags.StringVar(&actor, "actor-user-id", "", "organization owner creating the invitation");
  flags.StringVar(&organization_id, "organization-id", "", "organization identifier");
  flags.StringVar(&email, "email", "", "invited user's exact email address");
  flags.DurationVar(&lifetime, "lifetime", 15 * base::kMinute, "single-use invitation lifetime");
  flags.StringVar(&output_file, "output-file", "", "new mode-0600 invitation-token file");
  if (auto ok = flags.Parse(args); !ok) return ok;
  // Checked before anything is opened, so that no invitation is issued without a place to put its
  // token.
  if (!flags.Args().empty() || output_file.empty()) {
    return base::Fail(
        "admin invitation create requires --output-file and no positional arguments");
  }
  // An invitation belongs directly to the organization, so this one scope serves both as the place
  // to authorize and as the parent to look up.
  const access::Scope scope{.organization_id = organization_id};
  DataDirectory dir;
  auto cfg = OpenAuthorized(
      *shared, dir,
      {actor, kManage, scope, scope,
       "actor is not authorized to create invitations for the requested organization", true});
  if (!cfg) return base::Fail(cfg.error());
  auto issued = dir.identity().organizations().Invite(OperationContext(), organization_id, email,
                                                      actor, lifetime);
  if (!issued) return base::Fail(issued.error());
  if (auto written = identity::WriteSecret(output_file, issued->token); !written) {
    // Only the token's digest is kept, so an undelivered token would leave an
    // invitation nobody can use: take it back at once.
    auto cancelled =
        dir.identity().CancelUnusedInvitation(OperationContext(), issued->invitation.digest);
    // The command fails even when the cancellation worked. The write error and the cancellation
    // result are both passed on, so the message can tell an invitation taken back from one that is
    // still there.
    return base::Fail(TokenNotDelivered("persist invitation token", written.error(), cancelled,
                                        "invitation was cancelled",
                                        "automatic invitation cancellation also failed"));
  }
  JsonLine out;
  out.w().StringMember("organization_id", issued->invitation.organization_id);
  out.w().StringMember("email", issued->invitation.email);
  out.TimeMember("expires_at", issued->invitation.expires_at);
  // Only the path is printed. The token itself stays out of the output, which may end up in a
  // terminal history or a log.
  out.w().StringMember("invitation_file", output_file);
  return out.Print();
}

base::Status AdminInvitationAcceptCommand(const Args& args) {
  base::FlagSet flags("admin invitation accept");
  auto shared = AddServerConfigFlags(flags, kInvitationDevelopmentHelp);
  std::string user_id, invitation_file;
  flags.StringVar(&user_id, "user-id", "", "invited user's identifier");
  flags.StringVar(&invitation_file, "invitation-file", "", "absolute private invitation-token file");
  if (auto ok = ParseCommandFlags(flags, args,
                                  "admin invitation accept accepts no positional arguments");
      !ok) {
    return ok;
  }
  auto cfg = shared->Load();
  if (!cfg) return base::Fail(cfg.error());
  // Outside development mode the token file must be owned by root. It is read before the directory
  // is opened, so a bad file ends the command without touching the data.
  auto token = identity::ReadSecret(invitation_file, !shared->development);
  if (!token) return base::Fail(token.error());
  DataDirectory dir;
  // Opened directly and not through OpenAuthorized, because there is no actor whose permission
  // could be checked.
  if (auto ok = dir.Open(*cfg, LockMode::kShared); !ok) return ok;
  if (auto ok = dir.identity().organizations().AcceptInvitation(OperationContext(), *token,
                                                                user_id);
      !ok) {
    return ok;
  }
  // Reached only after the invitation was accepted, so the status is a constant and the user is
  // the one given on the command line.
  JsonLine out;
  out.w().StringMember("user_id", user_id);
  out.w().StringMember("status", "accepted");
  return out.Print();
}

}  // namespace skelmir::cmd
