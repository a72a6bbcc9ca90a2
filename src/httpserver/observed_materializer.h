// ObservedMaterializer: one shared, in-memory result per observed-query
// identity for every open dashboard view. Each key builds at most once at a
// time; new data of the entry's organization and signal invalidates it; an
// entry lives while leases are held and for a grace period after the last
// one ends.
//
//   auto key = ObservedQueryKey(scope, sensitive, saved_query);
//   auto lease = materializer.Acquire(*key, org, "logs");   // event stream
//   auto result = materializer.Query(ctx, *key, org, "logs", build);
//   lease.Release();
//
// Thread-safe. One lock guards everything; it is never held while a build
// runs or while a caller waits for one.
#ifndef SKELMIR_HTTPSERVER_OBSERVED_MATERIALIZER_H_
#define SKELMIR_HTTPSERVER_OBSERVED_MATERIALIZER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "httpserver/expiry_timer.h"
#include "query/result.h"
#include "storage/records.h"

namespace skelmir::httpserver {

// The scope a widget runs in, as the key sees it.
struct ObservedScope {
  std::string organization_id;
  std::string project_id;
  std::string environment_id;
  std::string service_id;
  bool sensitive = false;  // the viewer holds the sensitive-field permission
};

// SHA-256 (64 lowercase hex digits) of the compact JSON
// {"version":1,"id":…,"revision":…,"ast":…,"scope":{…,"sensitive":…}};
// "encode observed query identity" when it cannot be written.
base::Result<std::string> ObservedQueryKey(const ObservedScope& scope, const storage::SavedQuery& query);

class ObservedMaterializer;

// One lease on an entry. Release (or destruction) drops it once.
class ObservedLease {
 public:
  ObservedLease() = default;
  ObservedLease(ObservedLease&& other) noexcept;
  ObservedLease& operator=(ObservedLease&& other) noexcept;
  ObservedLease(const ObservedLease&) = delete;
  ObservedLease& operator=(const ObservedLease&) = delete;
  ~ObservedLease();
  void Release();

 private:
  friend class ObservedMaterializer;
  ObservedLease(ObservedMaterializer* owner, std::string key, std::shared_ptr<void> entry)
      : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}
  ObservedMaterializer* owner_ = nullptr;
  std::string key_;
  std::shared_ptr<void> entry_;
};

class ObservedMaterializer {
 public:
  using Build = std::function<base::Result<query::Result>(const base::Context&)>;

  // `grace` keeps an unleased entry; `timers` null: a thread scheduler of
  // the materializer's own. A given scheduler is borrowed and must outlive
  // the materializer.
  explicit ObservedMaterializer(base::Duration grace, TimerScheduler* timers = nullptr);
  ~ObservedMaterializer();

  ObservedLease Acquire(const std::string& key, std::string_view organization_id, std::string_view signal);

  // The stored result when current; otherwise waits for a running build or
  // runs `build` itself (storing its result only when it succeeded and no
  // invalidation came meanwhile). A done context while waiting returns its
  // error.
  base::Result<query::Result> Query(const base::Context& ctx, const std::string& key,
                                    std::string_view organization_id, std::string_view signal,
                                    const Build& build);

  // Advances the (organization, signal) generation and drops the matching
  // stored results.
  void Invalidate(std::string_view organization_id, std::string_view signal);

  // For tests and metrics: the entries present, and the generation.
  size_t size() const;
  uint64_t Generation(std::string_view organization_id, std::string_view signal) const;

 private:
  friend class ObservedLease;
  struct Entry {
    std::string organization_id;
    std::string signal;
    int64_t references = 0;
    uint64_t generation = 0;
    std::optional<query::Result> result;
    std::shared_ptr<bool> building;  // present while a build runs; true once done
    std::optional<uint64_t> expiry;
  };
  std::shared_ptr<Entry> FindOrCreateLocked(const std::string& key, std::string_view organization_id,
                                            std::string_view signal);
  uint64_t GenerationLocked(std::string_view organization_id, std::string_view signal) const;
  void ExpireLocked(const std::string& key, const std::shared_ptr<Entry>& entry);
  void Release(const std::string& key, const std::shared_ptr<void>& entry);

  base::Duration grace_;
  std::unique_ptr<TimerScheduler> own_timers_;
  TimerScheduler* timers_;
  mutable std::mutex mu_;
  std::condition_variable built_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  std::map<std::pair<std::string, std::string>, uint64_t, std::less<>> generations_;
};

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_OBSERVED_MATERIALIZER_H_
