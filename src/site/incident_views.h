// View models of the incident pages: the inbox of one organization and the
// read-only snapshot that a browser may keep for offline use. Handlers fill
// them completely; the components in incident_inbox.h only read them.
#ifndef SKELMIR_SITE_INCIDENT_VIEWS_H_
#define SKELMIR_SITE_INCIDENT_VIEWS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "site/views.h"

namespace skelmir::site {

// Times are "2006-01-02 15:04:05 UTC"; SilencedUntil is empty without a
// silence end. The offline snapshot leaves ID empty.
struct IncidentSummary {
  std::string ID;
  std::string Title;
  std::string State;
  std::string Severity;
  std::string StartedAt;
  std::string UpdatedAt;
  std::string SilencedUntil;
};

struct AlertRuleSummary {
  std::string Name;
  std::string Description;
  std::string Severity;
  bool Enabled = false;
  std::string Interval;         // "15s", "1m0s", "24h0m0s"
  std::string LastEvaluatedAt;  // formatted time, or empty
  std::string LastError;        // the page shows only whether it is set
};

struct IncidentInboxView {
  HeadView Head;
  std::string DisplayName;
  OrganizationOption Organization;
  std::vector<IncidentSummary> Incidents;
  std::vector<AlertRuleSummary> Rules;
  std::vector<SavedQuerySummary> SavedQueries;
  bool CanManage = false;
  std::string ManageCSRF;  // the incidents:manage token, managers only
  std::string EventsURL;   // "/app/events?organization=<id>&view=incidents"
  std::string OfflineURL;  // "/app/incidents/offline/?organization=<id>"
  std::string CacheKey;    // "/app/incidents/?organization=<id>"
  int64_t OpenCount = 0;   // listed incidents that are not resolved
  std::string PushPublicKey;  // empty when Web Push is not configured
  std::string PushCSRF;       // the push:manage token, or empty
};

// Holds no token, no query text, no user and no incident, project,
// environment or service identifier.
struct OfflineIncidentView {
  HeadView Head;
  OrganizationOption Organization;
  std::vector<IncidentSummary> Incidents;
  std::string CapturedAt;
};

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_INCIDENT_VIEWS_H_
