// The commands the entry dispatches to. Each takes the arguments after the
// words that named it, prints its one result on standard output and returns
// its error unchanged (the entry prints the failure line).
#ifndef SKELMIR_CMD_COMMANDS_H_
#define SKELMIR_CMD_COMMANDS_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace skelmir::cmd {

using Args = std::vector<std::string>;

// Maintenance (maintenance.cc).
base::Status CheckCommand(const Args& args);
base::Status MigrateCommand(const Args& args);
base::Status QueryCommand(const Args& args);

// Dashboard bundles (bundle.cc).
base::Status ExportCommand(const Args& args);
base::Status ImportCommand(const Args& args);

// The admin tree (admin.cc) and its leaves.
base::Status AdminCommand(const Args& args);
base::Status AdminBootstrapCommand(const Args& args);           // admin_user.cc
base::Status AdminUserCreateCommand(const Args& args);          // admin_user.cc
base::Status AdminUserResetPasswordCommand(const Args& args);   // admin_user.cc
base::Status AdminProjectCreateCommand(const Args& args);       // admin_structure.cc
base::Status AdminEnvironmentCreateCommand(const Args& args);   // admin_structure.cc
base::Status AdminServiceCreateCommand(const Args& args);       // admin_structure.cc
base::Status AdminInvitationCreateCommand(const Args& args);    // admin_structure.cc
base::Status AdminInvitationAcceptCommand(const Args& args);    // admin_structure.cc
base::Status AdminEnrollmentCreateCommand(const Args& args);    // admin_sources.cc
base::Status AdminDescriptorListCommand(const Args& args);      // admin_sources.cc
base::Status AdminDescriptorActivateCommand(const Args& args);  // admin_sources.cc
base::Status AdminDescriptorRejectCommand(const Args& args);    // admin_sources.cc
base::Status AdminRetentionSetCommand(const Args& args);        // admin_sources.cc
base::Status AdminWebPushGenerateKeyCommand(const Args& args);  // admin_sources.cc

// The collection agent and its enrollment (agent_command.cc).
base::Status AgentCommand(const Args& args);

// Commands whose subsystem this build does not hold yet: they fail with
// "<name> is not available in this build".
base::Status NotAvailable(const std::string& name);

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_COMMANDS_H_
