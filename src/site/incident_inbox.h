// The incident pages: the inbox of one organization (incidents, alert
// rules, the offline-copy and push controls, and for managers the incident
// actions and the alert-rule form) and the read-only snapshot that the
// service worker keeps for offline use. The page script finds its work
// through the data attributes written here (data-open-incident-count,
// data-events-url, data-cache-inbox, data-push-toggle and their friends).
//
// Each constructor copies its view; rendering writes every value through
// the escaping writer of its place. Safe from any thread.
#ifndef SKELMIR_SITE_INCIDENT_INBOX_H_
#define SKELMIR_SITE_INCIDENT_INBOX_H_

#include "site/incident_views.h"
#include "tamsel/component.h"

namespace skelmir::site {

tamsel::ComponentFunc IncidentInbox(const IncidentInboxView& view);

// Writes no form, no token and no identifier but the organization's in the
// site header's links.
tamsel::ComponentFunc OfflineIncidentInbox(const OfflineIncidentView& view);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_INCIDENT_INBOX_H_
