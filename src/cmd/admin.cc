// The admin tree: two words pick the command, the rest are its arguments.
#include <string_view>
#include <vector>

#include "cmd/commands.h"

namespace skelmir::cmd {
namespace {

using Command = base::Status (*)(const Args&);

struct Leaf {
  std::string_view word;
  Command run;
};

// One first word with its second words. `required` answers both a missing and an unknown second
// word, so its text has to be kept in step with `leaves` by hand.
struct Group {
  std::string_view word;
  std::string_view required;  // the message for a missing or unknown second word
  std::vector<Leaf> leaves;
};

// The vectors are filled during start-up, so AdminCommand must not run from another file's static
// initialiser. A new command needs a Leaf here, its name in the group's message and its name in
// kAdminRequired.
const Group kGroups[] = {
    {"user",
     "admin user command required: create or reset-password",
     {{"create", AdminUserCreateCommand}, {"reset-password", AdminUserResetPasswordCommand}}},
    {"project", "admin project command required: create", {{"create", AdminProjectCreateCommand}}},
    {"environment",
     "admin environment command required: create",
     {{"create", AdminEnvironmentCreateCommand}}},
    {"service", "admin service command required: create", {{"create", AdminServiceCreateCommand}}},
    {"invitation",
     "admin invitation command required: create or accept",
     {{"create", AdminInvitationCreateCommand}, {"accept", AdminInvitationAcceptCommand}}},
    {"enrollment",
     "admin enrollment command required: create",
     {{"create", AdminEnrollmentCreateCommand}}},
    {"descriptors",
     "admin descriptors command required: list, activate, or reject",
     {{"list", AdminDescriptorListCommand},
      {"activate", AdminDescriptorActivateCommand},
      {"reject", AdminDescriptorRejectCommand}}},
    {"retention", "admin retention command required: set", {{"set", AdminRetentionSetCommand}}},
    {"web-push",
     "admin web-push command required: generate-key",
     {{"generate-key", AdminWebPushGenerateKeyCommand}}},
};

constexpr char kAdminRequired[] =
    "admin command required: bootstrap, user create or reset-password, project create, "
    "environment create, service create, invitation create or accept, enrollment create, "
    "web-push generate-key, descriptors list, activate, reject, or retention set";

}  // namespace

// For {"user", "create", "x"} the group "user" matches, then the leaf "create", and the command
// receives only {"x"}.
base::Status AdminCommand(const Args& args) {
  if (args.empty()) return base::Fail(kAdminRequired);
  // The one command of a single word: just one element is removed, and it has no row in the table.
  if (args[0] == "bootstrap") return AdminBootstrapCommand(Args(args.begin() + 1, args.end()));
  for (const Group& group : kGroups) {
    if (args[0] != group.word) continue;
    if (args.size() >= 2) {
      for (const Leaf& leaf : group.leaves) {
        if (args[1] == leaf.word) return leaf.run(Args(args.begin() + 2, args.end()));
      }
    }
    // Reached when the second word is missing or matches no leaf; the group's own message is more
    // exact than the general one below.
    return base::Fail(std::string(group.required));
  }
  return base::Fail(kAdminRequired);
}

}  // namespace skelmir::cmd
