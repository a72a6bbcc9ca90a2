// The flags every command that works on a data directory shares, and how
// they load the server configuration.
//
//   base::FlagSet flags("admin user create");
//   ServerConfigFlags shared = AddServerConfigFlags(flags, "allow ...");
//   flags.StringVar(&username, "username", "", "new user's username");
//   ... parse, refuse positional arguments ...
//   auto cfg = shared.Load();
#ifndef SKELMIR_CMD_SERVER_FLAGS_H_
#define SKELMIR_CMD_SERVER_FLAGS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "config/server_config.h"
#include "config/strict_file.h"

namespace skelmir::cmd {

inline constexpr char kDevelopmentConfigHelp[] =
    "allow a non-root config owner for local development";

struct ServerConfigFlags {
  std::string config;
  bool development = false;
  bool systemd_credentials = false;

  // The file policy the flags ask for: "development non-root configuration
  // and systemd credentials are mutually exclusive" when both are set; the
  // credentials-directory policy's own errors.
  base::Result<config::FilePolicy> Policy() const;
  // Policy(), then LoadServer on `config`; errors unchanged.
  base::Result<config::Server> Load() const;
};

// Registers `config`, `development-allow-nonroot-config` (with
// `development_help`) and `systemd-credential-config` on `flags`. The
// returned object receives the values; it must outlive the parse.
std::unique_ptr<ServerConfigFlags> AddServerConfigFlags(base::FlagSet& flags,
                                                        std::string development_help);

// Parses `args` with `flags` and refuses leftover arguments with
// `positional_message`.
base::Status ParseCommandFlags(base::FlagSet& flags, const std::vector<std::string>& args,
                               std::string_view positional_message);

// The flag set `name` with only the shared flags: parse, refuse positional
// arguments ("<name> accepts no positional arguments"), load.
base::Result<config::Server> CommandConfig(const std::string& name,
                                           const std::vector<std::string>& args);

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_SERVER_FLAGS_H_
