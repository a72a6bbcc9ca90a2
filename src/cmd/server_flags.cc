/*
 * Turns command-line flags into a loaded server configuration. AddServerConfigFlags binds three
 * flags to a heap-allocated ServerConfigFlags, parsing fills its fields, and Load derives a file
 * policy from the two booleans before it reads the path. Load has to come after the parse, because
 * until then the fields hold only defaults. CommandConfig runs the whole sequence for a command
 * that has no flags of its own.
 */
#include "cmd/server_flags.h"

namespace skelmir::cmd {

base::Result<config::FilePolicy> ServerConfigFlags::Policy() const {
  if (development && systemd_credentials) {
    return base::Fail(
        "development non-root configuration and systemd credentials are mutually exclusive");
  }
  if (systemd_credentials) return config::SystemdCredentialPolicy();
  // With neither flag given, require_root is true; only the development flag turns it off.
  return config::FilePolicy{.require_root = !development};
}

base::Result<config::Server> ServerConfigFlags::Load() const {
  auto policy = Policy();
  if (!policy) return base::Fail(policy.error());
  return config::LoadServer(config, *policy);
}

std::unique_ptr<ServerConfigFlags> AddServerConfigFlags(base::FlagSet& flags,
                                                        std::string development_help) {
  // The flag set writes into these fields during the parse, so they need a stable address; handing
  // the unique_ptr to the caller does not move them.
  auto values = std::make_unique<ServerConfigFlags>();
  flags.StringVar(&values->config, "config", config::kDefaultServerConfigPath,
                  "absolute server configuration path");
  flags.BoolVar(&values->development, "development-allow-nonroot-config", false,
                std::move(development_help));
  flags.BoolVar(&values->systemd_credentials, "systemd-credential-config", false,
                "load the server configuration from CREDENTIALS_DIRECTORY");
  return values;
}

base::Status ParseCommandFlags(base::FlagSet& flags, const std::vector<std::string>& args,
                               std::string_view positional_message) {
  if (auto ok = flags.Parse(args); !ok) return ok;
  // Reached only after a successful parse, so a bad flag is reported ahead of a stray argument.
  if (!flags.Args().empty()) return base::Fail(std::string(positional_message));
  return base::Ok();
}

base::Result<config::Server> CommandConfig(const std::string& name,
                                           const std::vector<std::string>& args) {
  base::FlagSet flags(name);
  auto shared = AddServerConfigFlags(flags, kDevelopmentConfigHelp);
  if (auto ok = ParseCommandFlags(flags, args, name + " accepts no positional arguments"); !ok) {
    return base::Fail(ok.error());
  }
  return shared->Load();
}

}  // namespace skelmir::cmd
