// The persistence interface of the access module, implemented by the
// identity store. Implementations must be safe for concurrent calls and
// return their own errors (database errors unchanged).
#ifndef SKELMIR_WEB_ACCESS_REPOSITORY_H_
#define SKELMIR_WEB_ACCESS_REPOSITORY_H_

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "web/access/policy.h"
#include "web/access/records.h"

namespace skelmir::access {

class Repository {
 public:
  virtual ~Repository() = default;

  virtual base::Status SeedAccessPolicy(const base::Context& ctx, const Policy& policy) = 0;
  virtual base::Status Grant(const base::Context& ctx, const Binding& binding) = 0;
  virtual base::Status Revoke(const base::Context& ctx, std::string_view binding_id,
                              std::string_view revoked_by, base::Time at) = 0;
  // The unrevoked bindings of the user and the user's teams in the
  // organization, only while the user's membership there is active.
  virtual base::Result<std::vector<Binding>> EffectiveBindings(const base::Context& ctx,
                                                               std::string_view organization_id,
                                                               std::string_view user_id) = 0;
  virtual base::Status CreateBreakGlass(const base::Context& ctx, const BreakGlass& grant,
                                        const AuditEvent& event) = 0;
  // Grants whose expiry is later than `now` (whole seconds), soonest first.
  virtual base::Result<std::vector<BreakGlass>> ActiveBreakGlass(const base::Context& ctx,
                                                                 std::string_view organization_id,
                                                                 std::string_view user_id,
                                                                 base::Time now) = 0;
  virtual base::Status AppendAccessAudit(const base::Context& ctx, const AuditEvent& event) = 0;
  // Newest first.
  virtual base::Result<std::vector<AuditEvent>> AccessAudit(const base::Context& ctx,
                                                            std::string_view organization_id,
                                                            int limit) = 0;
};

}  // namespace skelmir::access

#endif  // SKELMIR_WEB_ACCESS_REPOSITORY_H_
