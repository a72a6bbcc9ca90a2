/*
 * Ties an enrollment on the server to a credential file on disk, in that order, and undoes the
 * first when the second fails.
 */
#include "agentclient/enroll_store.h"

#include "config/private_file.h"

namespace skelmir::agentclient {

base::Result<std::string> EnrollAndStore(const base::Context& ctx, std::string_view server_url,
                                         std::string_view token, std::string_view credential_file,
                                         const Transport& transport) {
  base::Result<EnrollmentResult> enrolled = Enroll(ctx, server_url, token, transport);
  if (!enrolled) return base::Fail(enrolled.error());
  base::Status written = config::WriteCredential(credential_file, enrolled->credential);
  if (written) return enrolled->source_id;
  const std::string prefix = "persist enrolled credential: " + written.error().message();
  // The credential itself authorises its revocation, so this must happen while it is still held in
  // memory.
  base::Status revoked = RevokeSource(ctx, server_url, enrolled->credential, transport);
  if (revoked) {
    return base::Fail(base::Error::WithCause(prefix + "; enrolled source was revoked", written.error()));
  }
  // The write error stays the cause here too; the revocation error appears in the text alone.
  return base::Fail(base::Error::WithCause(
      prefix + "; automatic source revocation also failed: " + revoked.error().message(),
      written.error()));
}

}  // namespace skelmir::agentclient
