/*
 * Turns caller input into complete records in a fixed order: normalize, validate, draw random
 * values, read the clock once, then call the repository. Because validation comes first, refused
 * input uses up no random bytes and causes no repository call. CreatePersonalOrganization only
 * builds a slug and a name and then goes through CreateOrganization, so both kinds obey the same
 * rules. Invite and AcceptInvitation meet at the SHA-256 of the token text, which is the lookup
 * key. Repository errors are returned as they come, while failures of the random source are
 * wrapped by Randomness.
 */
#include "web/organizations/service.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "web/access/names.h"

namespace skelmir::organizations {

const base::Error ErrInvitationNotFound = base::Error::New("organizations: invitation not found");
const base::Error ErrMembershipNotFound = base::Error::New("organizations: membership not found");

namespace {

// 18 bytes are 144 bits, which base64url writes as exactly 24 characters with nothing left over to
// pad.
constexpr size_t kIdentifierBytes = 18;
// 32 bytes become 43 unpadded base64url characters, inside the 32 to 128 that AcceptInvitation
// lets through. Keep the three constants consistent, or issued tokens would be refused.
constexpr size_t kInvitationTokenBytes = 32;
constexpr size_t kPersonalSlugBytes = 6;
constexpr size_t kMinAcceptedToken = 32;
constexpr size_t kMaxAcceptedToken = 128;
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxEmailBytes = 320;

// Lower-casing is not limited to ASCII: the Kelvin sign U+212A becomes a plain 'k'. Validation
// therefore has to look at the result, not at the raw input.
std::string TrimmedLower(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The explicit length 3 matters. Built from the literal alone, the view would end at its leading
// NUL, the search set would be empty and no byte would ever be found.
bool NoLineBytes(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The cause stays in the chain, so callers can still match the underlying error with Is.
base::Error Randomness(const base::Error& cause) {
  return base::Wrap("organizations: secure randomness unavailable", cause);
}

}  // namespace

// Expects input that is already trimmed and lower-cased. A '-' is refused only in first place, so
// "a--" passes and "-ab" does not.
bool IsSlug(std::string_view slug) {
  if (slug.size() < 2 || slug.size() > 63) return false;
  for (size_t i = 0; i < slug.size(); ++i) {
    char c = slug[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

bool IsName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && NoLineBytes(name);
}

// Asks for an '@' anywhere, not for a well-formed address: "@" alone passes.
bool IsInvitationEmail(std::string_view email) {
  return !email.empty() && email.size() <= kMaxEmailBytes && NoLineBytes(email) &&
         email.find('@') != std::string_view::npos;
}

// Null random and clock are replaced here, so the methods can dereference both without a check.
// The repository has no such fallback and must not be null.
Service::Service(Repository* repository, base::RandomSource* random, const base::Clock* clock)
    : repository_(repository),
      random_(random != nullptr ? random : &base::SystemRandom::Instance()),
      clock_(clock != nullptr ? clock : &base::RealClock()) {}

base::Result<std::string> Service::Token(size_t n) {
  auto token = base::RandomBase64Url(*random_, n);
  if (!token) return base::Fail(Randomness(token.error()));
  return token;
}

base::Result<Organization> Service::CreateOrganization(const base::Context& ctx,
                                                       std::string_view slug, std::string_view name,
                                                       std::string_view owner_user_id,
                                                       bool personal) {
  Organization org;
  org.slug = TrimmedLower(slug);
  org.name = Trimmed(name);
  if (!IsSlug(org.slug) || !IsName(org.name) || !access::IsIdentityID(owner_user_id)) {
    return base::Fail("organizations: invalid organization");
  }
  auto id = Token(kIdentifierBytes);
  if (!id) return base::Fail(id.error());
  org.id = std::move(*id);
  org.personal = personal;
  org.created_at = Now();
  // joined_at reuses the organization's created_at instead of reading the clock again, so the two
  // times are always equal.
  Membership owner{org.id, std::string(owner_user_id), kMembershipActive, org.created_at};
  if (auto ok = repository_->CreateOrganization(ctx, org, owner); !ok) {
    return base::Fail(ok.error());
  }
  return org;
}

base::Result<Organization> Service::CreatePersonalOrganization(const base::Context& ctx,
                                                               std::string_view owner_user_id,
                                                               std::string_view display_name) {
  // These bytes serve the slug alone; CreateOrganization draws the identifier separately
  // afterwards.
  auto bytes = base::RandomBytes(*random_, kPersonalSlugBytes);
  if (!bytes) return base::Fail(Randomness(bytes.error()));
  std::string slug = "personal-" + base::HexEncode(*bytes);
  // The suffix takes 13 bytes, since its dash is three bytes in UTF-8, which leaves 115 of the 128
  // for the trimmed display name. A blank display name still gives a valid name, because
  // CreateOrganization trims the suffix's leading space.
  std::string name = Trimmed(display_name) + kPersonalSuffix;
  return CreateOrganization(ctx, slug, name, owner_user_id, true);
}

base::Result<Project> Service::CreateProject(const base::Context& ctx,
                                             std::string_view organization_id,
                                             std::string_view slug, std::string_view name) {
  Project project;
  project.organization_id = std::string(organization_id);
  project.slug = TrimmedLower(slug);
  project.name = Trimmed(name);
  // Checks only the form of the organization ID. Whether that organization exists is for the
  // repository to decide when it writes.
  if (!access::IsIdentityID(organization_id) || !IsSlug(project.slug) || !IsName(project.name)) {
    return base::Fail("organizations: invalid project");
  }
  auto id = Token(kIdentifierBytes);
  if (!id) return base::Fail(id.error());
  project.id = std::move(*id);
  project.created_at = Now();
  if (auto ok = repository_->CreateProject(ctx, project); !ok) return base::Fail(ok.error());
  return project;
}

base::Result<Environment> Service::CreateEnvironment(const base::Context& ctx,
                                                     std::string_view organization_id,
                                                     std::string_view project_id,
                                                     std::string_view slug, std::string_view name) {
  Environment env;
  env.organization_id = std::string(organization_id);
  env.project_id = std::string(project_id);
  env.slug = TrimmedLower(slug);
  env.name = Trimmed(name);
  if (!access::IsIdentityID(organization_id) || !access::IsIdentityID(project_id) ||
      !IsSlug(env.slug) || !IsName(env.name)) {
    return base::Fail("organizations: invalid environment");
  }
  auto id = Token(kIdentifierBytes);
  if (!id) return base::Fail(id.error());
  env.id = std::move(*id);
  env.created_at = Now();
  if (auto ok = repository_->CreateEnvironment(ctx, env); !ok) return base::Fail(ok.error());
  return env;
}

base::Result<ApplicationService> Service::CreateApplicationService(
    const base::Context& ctx, std::string_view organization_id, std::string_view project_id,
    std::string_view environment_id, std::string_view slug, std::string_view name) {
  ApplicationService service;
  service.organization_id = std::string(organization_id);
  service.project_id = std::string(project_id);
  service.environment_id = std::string(environment_id);
  service.slug = TrimmedLower(slug);
  service.name = Trimmed(name);
  if (!access::IsIdentityID(organization_id) || !access::IsIdentityID(project_id) ||
      !access::IsIdentityID(environment_id) || !IsSlug(service.slug) || !IsName(service.name)) {
    return base::Fail("organizations: invalid application service");
  }
  auto id = Token(kIdentifierBytes);
  if (!id) return base::Fail(id.error());
  service.id = std::move(*id);
  service.created_at = Now();
  if (auto ok = repository_->CreateApplicationService(ctx, service); !ok) {
    return base::Fail(ok.error());
  }
  return service;
}

base::Result<IssuedInvitation> Service::Invite(const base::Context& ctx,
                                               std::string_view organization_id,
                                               std::string_view email,
                                               std::string_view invited_by_user_id,
                                               base::Duration lifetime) {
  IssuedInvitation issued;
  // A reference into the result, so filling it in also fills what is returned.
  Invitation& inv = issued.invitation;
  inv.email = TrimmedLower(email);
  // The email is checked in its normalized form, and both lifetime bounds are inclusive.
  if (!access::IsIdentityID(organization_id) || !access::IsIdentityID(invited_by_user_id) ||
      !IsInvitationEmail(inv.email) || lifetime < kMinInvitationLifetime ||
      lifetime > kMaxInvitationLifetime) {
    return base::Fail("organizations: invalid invitation");
  }
  auto token = Token(kInvitationTokenBytes);
  if (!token) return base::Fail(token.error());
  issued.token = std::move(*token);
  // Hashes the token's text, not the random bytes behind it, because the text is all
  // AcceptInvitation will have.
  inv.digest = base::Sha256(issued.token);
  inv.organization_id = std::string(organization_id);
  inv.invited_by_user_id = std::string(invited_by_user_id);
  inv.created_at = Now();
  inv.expires_at = inv.created_at.Add(lifetime);
  if (auto ok = repository_->CreateInvitation(ctx, inv); !ok) return base::Fail(ok.error());
  return issued;
}

base::Status Service::AcceptInvitation(const base::Context& ctx, std::string_view token,
                                       std::string_view user_id) {
  // Malformed input gets the same error as an unknown token, so a caller cannot tell the two
  // apart. The length limits also bound how much text is hashed.
  if (token.size() < kMinAcceptedToken || token.size() > kMaxAcceptedToken ||
      !access::IsIdentityID(user_id)) {
    return base::Fail(ErrInvitationNotFound);
  }
  base::Sha256Digest digest = base::Sha256(token);
  // One reading serves both repository calls, so the lookup and the acceptance judge expiry at the
  // same instant.
  base::Time now = Now();
  // The record found is not used; the lookup only ends the call early with its error. Two callers
  // can both get past it with one token, so using the invitation just once depends on the
  // repository's AcceptInvitation.
  if (auto found = repository_->InvitationByDigest(ctx, digest, now); !found) {
    return base::Fail(found.error());
  }
  return repository_->AcceptInvitation(ctx, digest, user_id, now);
}

base::Result<std::vector<Membership>> Service::Memberships(const base::Context& ctx,
                                                           std::string_view user_id) {
  if (!access::IsIdentityID(user_id)) return base::Fail("organizations: invalid user");
  return repository_->MembershipsForUser(ctx, user_id);
}

}  // namespace skelmir::organizations
