// admin bootstrap, admin user create and admin user reset-password: local
// accounts whose passwords travel only through private one-line files.
#include "base/flags.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/operator.h"
#include "cmd/server_flags.h"
#include "identity/secret_file.h"
#include "web/auth/service.h"

namespace skelmir::cmd {
namespace {

// These commands create the first account, create further accounts and reset a password, and the
// password never appears in a flag or in the output. Bootstrap either reads a password file or
// generates one, user creation only reads, and reset only generates. A generated password is
// written to its file before the account is touched, and WithRemoval deletes that file again if
// the account step then fails. Each command prints a JSON line once its change has succeeded.
constexpr char kUserDevelopmentHelp[] =
    "allow non-root config and secret ownership for local development";
constexpr char kPasswordFileHelp[] = "absolute path to a private one-line password file";
constexpr char kGenerateFileHelp[] =
    "create an exclusive private one-time password file at this absolute path";

// A one-time password: 32 random bytes as 43 characters of base64url.
base::Result<std::string> GeneratePassword() {
  // Base64url carries 6 bits a character, so 256 bits need 42.67 characters, which makes 43
  // without padding.
  return auth::RandomToken(base::SystemRandom::Instance(), 32);
}

// `failure`, followed on a new line by the removal error when removing the
// generated file fails too.
base::Error WithRemoval(base::Error failure, std::string_view path, bool require_root) {
  // Callers come here only after WriteSecret has succeeded, so the file removed is one this run
  // created. When the write itself fails they return directly and leave alone whatever is at that
  // path.
  auto removed = identity::RemoveSecret(path, require_root);
  if (removed) return failure;
  // The original failure goes first, so the cause stays ahead of the cleanup problem it led to.
  return base::Error::Join({std::move(failure), removed.error()});
}

}  // namespace

base::Status AdminBootstrapCommand(const Args& args) {
  base::FlagSet flags("admin bootstrap");
  auto shared = AddServerConfigFlags(flags, kUserDevelopmentHelp);
  std::string username, email, display_name, password_file, generate_file;
  flags.StringVar(&username, "username", "", "first operator username");
  flags.StringVar(&email, "email", "", "first operator email address");
  flags.StringVar(&display_name, "display-name", "", "first operator display name");
  flags.StringVar(&password_file, "password-file", "", kPasswordFileHelp);
  flags.StringVar(&generate_file, "generate-password-file", "", kGenerateFileHelp);
  if (auto ok = ParseCommandFlags(flags, args, "admin bootstrap accepts no positional arguments");
      !ok) {
    return ok;
  }
  // Comparing the two tests rejects both wrong cases at once: neither given is true == true, both
  // given is false == false, and only exactly one given gets past.
  if (password_file.empty() == generate_file.empty()) {
    return base::Fail("provide exactly one of --password-file or --generate-password-file");
  }
  auto cfg = shared->Load();
  if (!cfg) return base::Fail(cfg.error());
  const bool require_root = !shared->development;
  DataDirectory dir;
  // Opened before a password is generated, so that a directory that cannot be opened does not
  // leave a password file behind.
  if (auto ok = dir.Open(*cfg, LockMode::kShared); !ok) return ok;

  // Decides where the password comes from, whether a failure removes the file, and whether a
  // password change is reported as required.
  const bool generated = !generate_file.empty();
  std::string password;
  if (generated) {
    auto fresh = GeneratePassword();
    if (!fresh) return base::Fail(fresh.error());
    // Written before the account exists. In the other order a failed write would leave a first
    // operator whose password nobody has. The string is moved from only afterwards.
    if (auto ok = identity::WriteSecret(generate_file, *fresh); !ok) return ok;
    password = std::move(*fresh);
  } else {
    // A file supplied by the operator is only read; no path through this command deletes it.
    auto read = identity::ReadSecret(password_file, require_root);
    if (!read) return base::Fail(read.error());
    password = std::move(*read);
  }
  auto user = dir.identity().Bootstrap(OperationContext(), username, email, display_name,
                                       password, generated);
  if (!user) {
    // The generated password belongs to no account now, so its file goes too.
    if (generated) return base::Fail(WithRemoval(user.error(), generate_file, require_root));
    return base::Fail(user.error());
  }
  JsonLine out;
  out.w().StringMember("user_id", user->user.id);
  out.w().StringMember("personal_organization_id", user->organization.id);
  out.w().BoolMember("password_change_required", generated);
  return out.Print();
}

// Takes only a supplied password file, so nothing is written to disk outside the data directory
// and a failure needs no file cleanup.
base::Status AdminUserCreateCommand(const Args& args) {
  base::FlagSet flags("admin user create");
  auto shared = AddServerConfigFlags(flags, kUserDevelopmentHelp);
  std::string username, email, display_name, password_file;
  flags.StringVar(&username, "username", "", "new user's username");
  flags.StringVar(&email, "email", "", "new user's email address");
  flags.StringVar(&display_name, "display-name", "", "new user's display name");
  flags.StringVar(&password_file, "password-file", "", kPasswordFileHelp);
  if (auto ok =
          ParseCommandFlags(flags, args, "admin user create accepts no positional arguments");
      !ok) {
    return ok;
  }
  auto cfg = shared->Load();
  if (!cfg) return base::Fail(cfg.error());
  // Read before the directory is opened, the reverse of bootstrap: reading leaves nothing behind
  // if the opening then fails.
  auto password = identity::ReadSecret(password_file, !shared->development);
  if (!password) return base::Fail(password.error());
  DataDirectory dir;
  if (auto ok = dir.Open(*cfg, LockMode::kShared); !ok) return ok;
  auto user = dir.identity().ProvisionUser(OperationContext(), username, email, display_name,
                                           *password, false);
  if (!user) return base::Fail(user.error());
  JsonLine out;
  out.w().StringMember("user_id", user->user.id);
  out.w().StringMember("email", user->user.email);
  out.w().StringMember("personal_organization_id", user->organization.id);
  return out.Print();
}

// The order is write the file, verify it, then reset. Until the last step the old password still
// stands, so every earlier failure leaves the account as it was.
base::Status AdminUserResetPasswordCommand(const Args& args) {
  base::FlagSet flags("admin user reset-password");
  auto shared = AddServerConfigFlags(flags, kUserDevelopmentHelp);
  std::string identifier, generate_file;
  flags.StringVar(&identifier, "identifier", "", "existing username or email address");
  flags.StringVar(&generate_file, "generate-password-file", "", kGenerateFileHelp);
  if (auto ok = ParseCommandFlags(flags, args,
                                  "admin user reset-password accepts no positional arguments");
      !ok) {
    return ok;
  }
  // Trimming serves this test only. An identifier of blanks counts as missing, while one with
  // blanks around it goes on to ResetPassword unchanged.
  if (base::TrimSpace(identifier).empty() || generate_file.empty()) {
    return base::Fail("admin user reset-password requires --identifier and --generate-password-file");
  }
  auto cfg = shared->Load();
  if (!cfg) return base::Fail(cfg.error());
  const bool require_root = !shared->development;
  DataDirectory dir;
  // Locking and opening are separate steps here, and the lock comes first so that the identity
  // store is opened under it.
  if (auto ok = dir.Lock(*cfg, LockMode::kShared); !ok) return ok;
  if (auto ok = dir.OpenIdentity(); !ok) return ok;

  auto password = GeneratePassword();
  if (!password) return base::Fail(password.error());
  if (auto ok = identity::WriteSecret(generate_file, *password); !ok) return ok;
  // Read the file back the way its recipient will, so a password that
  // cannot be delivered is never set.
  auto delivered = identity::ReadSecret(generate_file, require_root);
  // This read applies the ownership rule. A non-root run without the development flag writes a
  // file that is not owned by root, fails here and resets nothing.
  if (!delivered || *delivered != *password) {
    // Removal does not insist on root ownership here, because wrong ownership may be the very
    // reason the read failed, and the file would then stay behind.
    return base::Fail(WithRemoval(
        base::Error::New("admin user reset-password could not verify private credential delivery"),
        generate_file, false));
  }
  auto user = dir.identity().auth().ResetPassword(OperationContext(), identifier, *password);
  // By now the file has passed the read under the same ownership rule, so removal can keep that
  // rule.
  if (!user) return base::Fail(WithRemoval(user.error(), generate_file, require_root));
  JsonLine out;
  out.w().StringMember("user_id", user->id);
  out.w().StringMember("username", user->username);
  // This member and the next are constants and are not read from the result, so a change in what
  // ResetPassword does has to be repeated here.
  out.w().BoolMember("password_change_required", true);
  out.w().BoolMember("sessions_revoked", true);
  return out.Print();
}

}  // namespace skelmir::cmd
