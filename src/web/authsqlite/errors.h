// Fixed errors of the identity store, compared by identity. Database errors
// are never among them: the store returns those unchanged.
#ifndef SKELMIR_WEB_AUTHSQLITE_ERRORS_H_
#define SKELMIR_WEB_AUTHSQLITE_ERRORS_H_

#include "base/error.h"

namespace skelmir::authsqlite {

// Opening.
extern const base::Error
    ErrNotRegularFile;  // "authsqlite: database must be a regular file, not a symlink"

// Users, sessions, platform roles and authentication audit.
extern const base::Error ErrInvalidUser;              // "authsqlite: invalid user"
extern const base::Error ErrInvalidLoginUpdate;       // "authsqlite: invalid login update"
extern const base::Error ErrInvalidSession;           // "authsqlite: invalid session"
extern const base::Error ErrInvalidSessionTouch;      // "authsqlite: invalid session touch"
extern const base::Error ErrInvalidSessionDigest;     // "authsqlite: invalid session digest"
extern const base::Error ErrInvalidUserIdentifier;    // "authsqlite: invalid user identifier"
extern const base::Error ErrPolicyTooLarge;           // "authsqlite: policy is too large"
extern const base::Error ErrInvalidRole;              // "authsqlite: invalid role"
extern const base::Error ErrInvalidPermission;        // "authsqlite: invalid permission"
extern const base::Error ErrInvalidRolePolicy;        // "authsqlite: invalid role policy"
extern const base::Error ErrInvalidPermissionPolicy;  // "authsqlite: invalid permission policy"
extern const base::Error ErrInvalidRoleGrant;         // "authsqlite: invalid role grant"
extern const base::Error ErrInvalidAuditEvent;        // "authsqlite: invalid audit event"

// Organization access.
extern const base::Error ErrInvalidAccessBinding;  // "authsqlite: invalid access binding"
extern const base::Error
    ErrSubjectNotActive;  // "authsqlite: access subject is not active in organization"
extern const base::Error
    ErrGrantorNotActive;  // "authsqlite: grantor is not active in organization"
extern const base::Error ErrAccessScopeMissing;       // "authsqlite: access scope does not exist"
extern const base::Error ErrInvalidAccessRevocation;  // "authsqlite: invalid access revocation"
extern const base::Error ErrAccessBindingNotFound;    // "authsqlite: access binding not found"
extern const base::Error ErrInvalidAccessQuery;       // "authsqlite: invalid access query"
extern const base::Error ErrInvalidBreakGlassEvent;   // "authsqlite: invalid break-glass event"
extern const base::Error ErrInvalidBreakGlassQuery;   // "authsqlite: invalid break-glass query"
extern const base::Error ErrInvalidAccessAudit;       // "authsqlite: invalid access audit"
extern const base::Error ErrInvalidAccessAuditQuery;  // "authsqlite: invalid access audit query"

}  // namespace skelmir::authsqlite

#endif  // SKELMIR_WEB_AUTHSQLITE_ERRORS_H_
