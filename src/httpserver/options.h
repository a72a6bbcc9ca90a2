// Options of the HTTP service and the services it calls that live elsewhere.
#ifndef SKELMIR_HTTPSERVER_OPTIONS_H_
#define SKELMIR_HTTPSERVER_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "query/plan.h"
#include "query/result.h"

namespace skelmir::httpserver {

class RefreshHub;
class ObservedMaterializer;

// Where alert evaluation asks for push deliveries; the Web Push notifier
// implements it. Enqueue returns false when the request was not queued.
// Must be safe from any thread.
class PushDispatcher {
 public:
  virtual ~PushDispatcher() = default;
  virtual bool Enqueue(std::string_view organization_id) = 0;
};

// Where the service announces new data: ingest publishes the batch's signal
// for the source's organization. The live refresh hub implements it; it
// must never block the caller and must be safe from any thread.
class RefreshPublisher {
 public:
  virtual ~RefreshPublisher() = default;
  virtual void Publish(std::string_view organization_id, std::string_view key) = 0;
};

// Runs a query for a user within a budget.
using QueryRunner = std::function<base::Result<query::Result>(
    const base::Context& ctx, const query::AST& ast, const query::Scope& scope,
    const query::Budget& budget, base::Time now)>;
struct Options {
  std::string public_origin;  // absolute https origin; one trailing "/" dropped
  int64_t max_body_bytes = 0;  // at least 1,024
  int max_concurrent_ingest = 0;  // 0 means 8; then 1 to 64
  int64_t max_query_rows = 0;  // > 0 and equal to query_budget.max_rows
  query::Budget query_budget;
  base::Duration session_lifetime = 0;  // 5 minutes to 720 hours
  std::string push_public_key;  // unpadded base64url P-256 point, or empty
  PushDispatcher* push_dispatcher = nullptr;  // present exactly with a key; borrowed
  base::Duration observed_lease_grace = 0;  // 0 means 30 s; then 5 s to 300 s

  // The query executor of the query API; the store's Query when absent.
  QueryRunner run_query;
  // The live refresh hub; nothing is published when absent. Borrowed.
  RefreshPublisher* refresh = nullptr;
  // The hub the live-update stream subscribes to (usually the same object
  // as `refresh`); the stream answers 503 when absent. Borrowed.
  RefreshHub* live_refresh = nullptr;
  // The shared materialization of observed dashboard widgets; widgets query
  // the store directly when absent. Borrowed.
  ObservedMaterializer* observed = nullptr;
  // How often an open live-update stream sends its keepalive comment; 0
  // means 20 s.
  base::Duration live_keepalive = 0;
  // The time source of every handler; the system clock when null. Borrowed.
  const base::Clock* clock = nullptr;
};

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_OPTIONS_H_
