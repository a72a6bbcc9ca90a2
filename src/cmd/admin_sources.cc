// admin enrollment create, admin descriptors, admin retention set and admin
// web-push generate-key: the operational side of an installation.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/flags.h"
#include "base/json_scan.h"
#include "base/p256.h"
#include "cmd/commands.h"
#include "cmd/operator.h"
#include "cmd/output.h"
#include "cmd/server_flags.h"
#include "config/private_file.h"
#include "model/scope.h"
#include "query/catalogue.h"
#include "schema/descriptor.h"

namespace skelmir::cmd {
namespace {

// Parses, authorizes and carries out the admin commands for source enrollments, descriptor review,
// retention and the Web Push key. Except for key generation, each command fills its inputs from
// flags, opens the data directory through OpenAuthorized, which checks the actor's permission, and
// then calls the store. Input that can be judged without the data directory, such as a descriptor
// file or a signal name, is checked before it is opened. Secrets go to files and not to the
// output, which is a single JSON line.
constexpr char kSourcesDevelopmentHelp[] =
    "allow non-root configuration ownership for local development";
constexpr char kSchemaManage[] = "schema.manage";
// 64 KiB, inclusive. It bounds both the size reported by the file system and the number of bytes
// parsed.
constexpr size_t kMaxReviewedDescriptorBytes = 65536;

// The reviewed descriptor an operator hands to activation: a private file
// holding one descriptor object, checked before anything else is touched.
base::Result<schema::Descriptor> ReadReviewedDescriptor(std::string_view path, bool require_root) {
  // One message for a wrong type, mode or size, for a symlink, and for a file that was exchanged
  // between inspection and opening.
  const std::string kPrivateFile =
      "reviewed descriptor must be a private regular non-symlink file no larger than 64 KiB";
  if (path.empty() || !base::IsCleanAbsolute(path)) {
    return base::Fail("reviewed descriptor path must be absolute and clean");
  }
  // Applied to the path first and to the opened file again. The permission bits must be exactly
  // 0600, so 0400 is refused as well. Two bytes is the length of the shortest JSON object. Root
  // ownership is required only outside development mode.
  auto check = [&](const struct stat& st) -> base::Status {
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_size < 2 ||
        st.st_size > static_cast<off_t>(kMaxReviewedDescriptorBytes)) {
      return base::Fail(kPrivateFile);
    }
    if (require_root && st.st_uid != 0) return base::Fail("reviewed descriptor must be owned by root");
    return base::Ok();
  };
  // Lstat does not follow links, so a symlink shows up as itself and fails the regular-file test.
  auto st = base::Lstat(path);
  if (!st) return base::Fail(base::Wrap("inspect reviewed descriptor", st.error()));
  if (auto ok = check(*st); !ok) return base::Fail(ok.error());
  // If the path is exchanged after the inspection, a symlink makes the open fail and a FIFO cannot
  // block it, because of O_NONBLOCK.
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().Is(base::ErrSymlink)) return base::Fail(kPrivateFile);
    return base::Fail(base::Wrap("open reviewed descriptor", fd.error()));
  }
  // The descriptor read must be the file inspected above.
  auto opened = base::Fstat(fd->get(), path);
  // Device and inode together identify a file. If either differs, the path now leads to another
  // file than the one inspected.
  if (!opened || opened->st_dev != st->st_dev || opened->st_ino != st->st_ino) {
    return base::Fail(kPrivateFile);
  }
  // The same file may have changed its mode, owner or size since the first look, so the rules are
  // applied again to what is actually open.
  if (auto ok = check(*opened); !ok) return base::Fail(ok.error());
  auto text = base::ReadBounded(fd->get(), kMaxReviewedDescriptorBytes, path);
  if (!text) return base::Fail("reviewed descriptor JSON is invalid");
  // A view into text, capped at the limit whatever the length of the read; text must stay alive as
  // long as it is used.
  std::string_view all = std::string_view(*text).substr(
      0, std::min(text->size(), kMaxReviewedDescriptorBytes));
  // Without a complete first value the whole text goes to the decoder, which then reports it as
  // invalid. With an object followed by x, the object alone is decoded and the x is caught by the
  // check on the rest, so a bad first value is reported before trailing content.
  const size_t end = base::FirstJsonValueLength(all).value_or(all.size());
  auto descriptor = schema::DecodeDescriptor(all.substr(0, end));
  if (!descriptor) return base::Fail("reviewed descriptor JSON is invalid");
  if (!base::IsJsonSpaceOnly(all.substr(end))) {
    return base::Fail("reviewed descriptor JSON must contain one value");
  }
  // Decoding settles the form and this settles the meaning. A type of text, for example, decodes
  // but is refused here.
  if (auto ok = descriptor->Validate(); !ok) {
    return base::Fail(base::Wrap("reviewed descriptor", ok.error()));
  }
  return descriptor;
}

// The organization-wide opening steps of the three descriptor commands:
// configuration, data directory, "schema.manage", then the scope.
base::Status OpenForSchemaReview(const ServerConfigFlags& shared, DataDirectory& dir,
                                 std::string_view actor, const access::Scope& scope,
                                 std::string_view denial) {
  // The configuration is needed only to get this far and is dropped. The caller keeps dir, through
  // which it reaches the store.
  auto cfg = OpenAuthorized(shared, dir, {actor, kSchemaManage, scope, scope, denial});
  if (!cfg) return base::Fail(cfg.error());
  return base::Ok();
}

}  // namespace

// The token exists only in memory between its creation in the store and the writing of the file.
// The steps therefore run in a fixed order: authorize, create, write, and cancel if the writing
// fails.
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
  DataDirectory dir;
  // Permission is checked for the scope given by the flags, down to the service, and not just for
  // the organization.
  auto cfg = OpenAuthorized(*shared, dir,
                            {actor, "sources.manage", scope, scope,
                             "actor is not authorized to manage sources in the requested scope"});
  if (!cfg) return base::Fail(cfg.error());
  // Access control and storage have their own scope types, so the four identifiers are copied
  // across by name.
  const model::Scope source_scope{.organization_id = scope.organization_id,
                                  .project_id = scope.project_id,
                                  .environment_id = scope.environment_id,
                                  .service_id = scope.service_id};
  // The lifetime and source id are not checked in this function. The store judges them, and its
  // error is returned unchanged: 24h passes, 24h1s does not.
  auto created = dir.store().CreateEnrollment(OperationContext(), source_id, source_scope, actor,
                                              lifetime, NowUTC());
  if (!created) return base::Fail(created.error());
  const std::string& token = created->token;
  const storage::Enrollment& enrollment = created->enrollment;
  // The output path is first looked at here. A missing or relative path therefore fails after the
  // enrollment was created, and takes the cancelling branch.
  if (auto written = config::WriteEnrollmentToken(output_file, token); !written) {
    // Only the token's digest is stored: an enrollment whose token was not
    // delivered could never be redeemed, so it is cancelled at once.
    auto cancelled = dir.store().CancelEnrollment(OperationContext(), token);
    // The result of the cancellation picks the ending of the message, so the operator learns
    // whether an enrollment was left behind.
    return base::Fail(TokenNotDelivered("persist enrollment token", written.error(), cancelled,
                                        "enrollment was cancelled",
                                        "automatic cancellation also failed"));
  }
  JsonLine out;
  // The token is deliberately absent from the output; it is found only in the file.
  out.w().StringMember("source_id", enrollment.source_id);
  out.TimeMember("expires_at", enrollment.expires_at);
  return out.Print();
}

base::Status AdminDescriptorListCommand(const Args& args) {
  base::FlagSet flags("admin descriptors list");
  auto shared = AddServerConfigFlags(flags, kSourcesDevelopmentHelp);
  std::string actor;
  access::Scope scope;
  flags.StringVar(&actor, "actor-user-id", "", "organization member reviewing descriptor proposals");
  flags.StringVar(&scope.organization_id, "organization-id", "", "organization identifier");
  if (auto ok =
          ParseCommandFlags(flags, args, "admin descriptors list accepts no positional arguments");
      !ok) {
    return ok;
  }
  DataDirectory dir;
  if (auto ok = OpenForSchemaReview(
          *shared, dir, actor, scope,
          "actor is not authorized to review descriptors for the requested organization");
      !ok) {
    return ok;
  }
  auto proposals = dir.store().DescriptorProposals(OperationContext(), scope.organization_id);
  if (!proposals) return base::Fail(proposals.error());
  // An empty list prints null, not an empty array, so a reader of this output must accept both
  // null and an array.
  if (proposals->empty()) return PrintLine("null");
  std::string out = "[";
  for (size_t i = 0; i < proposals->size(); ++i) {
    // The comma goes in front of each element but the first, so two proposals a and b give [a,b].
    if (i > 0) out += ',';
    out += (*proposals)[i].ToJSON();
  }
  out += ']';
  return PrintLine(out);
}

base::Status AdminDescriptorActivateCommand(const Args& args) {
  base::FlagSet flags("admin descriptors activate");
  // Has its own help text because the flag does more here: it also lifts the root ownership rule
  // for the descriptor file.
  auto shared = AddServerConfigFlags(
      flags, "allow non-root configuration and descriptor ownership for local development");
  std::string actor, descriptor_file;
  access::Scope scope;
  flags.StringVar(&actor, "actor-user-id", "",
                  "organization member activating the reviewed descriptor");
  flags.StringVar(&scope.organization_id, "organization-id", "", "organization identifier");
  flags.StringVar(&descriptor_file, "descriptor-file", "",
                  "absolute private reviewed-descriptor JSON file");
  if (auto ok = ParseCommandFlags(flags, args,
                                  "admin descriptors activate accepts no positional arguments");
      !ok) {
    return ok;
  }
  // Done before the data directory is opened, so a bad file is reported even if the configuration
  // is missing.
  auto descriptor = ReadReviewedDescriptor(descriptor_file, !shared->development);
  if (!descriptor) return base::Fail(descriptor.error());
  DataDirectory dir;
  if (auto ok = OpenForSchemaReview(
          *shared, dir, actor, scope,
          "actor is not authorized to activate descriptors for the requested organization");
      !ok) {
    return ok;
  }
  auto activation = dir.store().ActivateDescriptor(OperationContext(), scope.organization_id,
                                                   *descriptor, NowUTC());
  if (!activation) return base::Fail(activation.error());
  return PrintLine(activation->ToJSON());
}

base::Status AdminDescriptorRejectCommand(const Args& args) {
  base::FlagSet flags("admin descriptors reject");
  auto shared = AddServerConfigFlags(flags, kSourcesDevelopmentHelp);
  std::string actor, signal, field;
  access::Scope scope;
  flags.StringVar(&actor, "actor-user-id", "", "organization member rejecting the descriptor proposal");
  flags.StringVar(&scope.organization_id, "organization-id", "", "organization identifier");
  flags.StringVar(&signal, "signal", "", "proposal signal: logs, metrics, traces, or deployments");
  flags.StringVar(&field, "field", "", "proposal field");
  if (auto ok = ParseCommandFlags(flags, args,
                                  "admin descriptors reject accepts no positional arguments");
      !ok) {
    return ok;
  }
  // The comparison is exact and case-sensitive. A missing flag leaves the signal empty and is
  // refused here too, before the configuration is read.
  if (signal != "logs" && signal != "metrics" && signal != "traces" && signal != "deployments") {
    return base::Fail("descriptor signal is invalid");
  }
  DataDirectory dir;
  if (auto ok = OpenForSchemaReview(
          *shared, dir, actor, scope,
          "actor is not authorized to reject descriptors for the requested organization");
      !ok) {
    return ok;
  }
  if (auto ok = dir.store().RejectDescriptorProposal(OperationContext(), scope.organization_id,
                                                     signal, field);
      !ok) {
    return ok;
  }
  JsonLine out;
  out.w().StringMember("organization_id", scope.organization_id);
  out.w().StringMember("signal", signal);
  // The store receives the field as it was typed, while the output gives its canonical name, so
  // the two can differ for an alias.
  out.w().StringMember("field", query::CanonicalField(field));
  out.w().StringMember("status", "rejected");
  return out.Print();
}

base::Status AdminRetentionSetCommand(const Args& args) {
  base::FlagSet flags("admin retention set");
  auto shared = AddServerConfigFlags(flags, kSourcesDevelopmentHelp);
  storage::SetRetentionInput input;
  // A reference into input, so the flags below fill the policy that is later handed to the store.
  storage::RetentionPolicy& p = input.policy;
  flags.StringVar(&input.actor_user_id, "actor-user-id", "", "organization owner changing retention");
  flags.StringVar(&input.organization_id, "organization-id", "", "organization identifier");
  // The defaults of zero are not the server's values: a period left out on the command line
  // reaches the store as 0.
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
  // Only the organization is set, so the permission is checked for the organization as a whole.
  const access::Scope scope{.organization_id = input.organization_id};
  DataDirectory dir;
  auto cfg = OpenAuthorized(
      *shared, dir,
      {input.actor_user_id, "organization.manage", scope, scope,
       "actor is not authorized to change retention for the requested organization", true});
  if (!cfg) return base::Fail(cfg.error());
  // Must come after the configuration is opened and before the store is called. The store needs
  // the server's defaults to tell an extension from an ordinary policy: with values equal to the
  // defaults, a quota is refused because there is no extension to approve.
  input.defaults = cfg->retention;
  auto stored = dir.store().SetOrganizationRetention(OperationContext(), input, NowUTC());
  if (!stored) return base::Fail(stored.error());
  // The policy has already been stored at this point, so an error here concerns only the printing
  // of it.
  auto json = stored->ToJSON();
  if (!json) return base::Fail(json.error());
  return PrintLine(*json);
}

// Needs no configuration, data directory or actor, as the key is written to a file and nothing is
// stored elsewhere.
base::Status AdminWebPushGenerateKeyCommand(const Args& args) {
  base::FlagSet flags("admin web-push generate-key");
  std::string output_file;
  flags.StringVar(&output_file, "output-file", "", "new mode-0600 Web Push private-key file");
  if (auto ok = flags.Parse(args); !ok) return ok;
  // One message covers both a missing output path and stray arguments.
  if (!flags.Args().empty() || output_file.empty()) {
    return base::Fail(
        "admin web-push generate-key requires --output-file and no positional arguments");
  }
  auto key = base::GenerateP256PrivateScalar();
  // The message is fixed, and the underlying cause is not passed on.
  if (!key) return base::Fail("generate Web Push private key");
  // The writer refuses a path that already exists, so running the command twice does not replace a
  // key in use.
  if (auto ok = config::WriteWebPushPrivateKey(output_file, *key); !ok) return ok;
  JsonLine out;
  out.w().StringMember("private_key_file", output_file);
  return out.Print();
}

}  // namespace skelmir::cmd
