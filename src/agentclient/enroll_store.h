// Enrollment of this host as a source, with the new credential stored in a
// new private file. When the file cannot be written the new source is
// revoked at once, so that no working credential exists only in memory.
#ifndef SKELMIR_AGENTCLIENT_ENROLL_STORE_H_
#define SKELMIR_AGENTCLIENT_ENROLL_STORE_H_

#include <string>
#include <string_view>

#include "agentclient/client.h"
#include "base/context.h"
#include "base/error.h"

namespace skelmir::agentclient {

// Enroll, then WriteCredential to `credential_file`. Returns the enrolled
// source ID. Enrollment failures come back unchanged and nothing is written.
// A failed write fails with "persist enrolled credential: <write error>;
// enrolled source was revoked", or, when revocation fails too, "...;
// automatic source revocation also failed: <revocation error>".
base::Result<std::string> EnrollAndStore(const base::Context& ctx, std::string_view server_url,
                                         std::string_view token, std::string_view credential_file,
                                         const Transport& transport = {});

}  // namespace skelmir::agentclient

#endif  // SKELMIR_AGENTCLIENT_ENROLL_STORE_H_
