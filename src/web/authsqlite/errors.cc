/*
 * Defines the errors of the SQLite identity store as one constant per kind of failure, so callers
 * can tell failures apart by the object and not by its text. The constants are built during static
 * initialisation, so initialisers in other source files must not rely on them. A const at
 * namespace scope is private to its source file unless declared extern earlier, which is why the
 * header has to be included here.
 */
#include "web/authsqlite/errors.h"

namespace skelmir::authsqlite {

using base::Error;

const Error ErrNotRegularFile =
    Error::New("authsqlite: database must be a regular file, not a symlink");

const Error ErrInvalidUser = Error::New("authsqlite: invalid user");
const Error ErrInvalidLoginUpdate = Error::New("authsqlite: invalid login update");
const Error ErrInvalidSession = Error::New("authsqlite: invalid session");
const Error ErrInvalidSessionTouch = Error::New("authsqlite: invalid session touch");
const Error ErrInvalidSessionDigest = Error::New("authsqlite: invalid session digest");
const Error ErrInvalidUserIdentifier = Error::New("authsqlite: invalid user identifier");
const Error ErrPolicyTooLarge = Error::New("authsqlite: policy is too large");
const Error ErrInvalidRole = Error::New("authsqlite: invalid role");
const Error ErrInvalidPermission = Error::New("authsqlite: invalid permission");
const Error ErrInvalidRolePolicy = Error::New("authsqlite: invalid role policy");
const Error ErrInvalidPermissionPolicy = Error::New("authsqlite: invalid permission policy");
const Error ErrInvalidRoleGrant = Error::New("authsqlite: invalid role grant");
const Error ErrInvalidAuditEvent = Error::New("authsqlite: invalid audit event");

const Error ErrInvalidAccessBinding = Error::New("authsqlite: invalid access binding");
// Subject and grantor have separate errors, so a refused binding shows which of the two is not
// active in the organization.
const Error ErrSubjectNotActive =
    Error::New("authsqlite: access subject is not active in organization");
const Error ErrGrantorNotActive = Error::New("authsqlite: grantor is not active in organization");
const Error ErrAccessScopeMissing = Error::New("authsqlite: access scope does not exist");
const Error ErrInvalidAccessRevocation = Error::New("authsqlite: invalid access revocation");
// Distinct from ErrInvalidAccessRevocation: one speaks of a binding that is not there, the other
// of a revocation that is itself invalid.
const Error ErrAccessBindingNotFound = Error::New("authsqlite: access binding not found");
const Error ErrInvalidAccessQuery = Error::New("authsqlite: invalid access query");
const Error ErrInvalidBreakGlassEvent = Error::New("authsqlite: invalid break-glass event");
const Error ErrInvalidBreakGlassQuery = Error::New("authsqlite: invalid break-glass query");
const Error ErrInvalidAccessAudit = Error::New("authsqlite: invalid access audit");
const Error ErrInvalidAccessAuditQuery = Error::New("authsqlite: invalid access audit query");

}  // namespace skelmir::authsqlite
