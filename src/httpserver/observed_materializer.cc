/*
 * Builds a query result once per key, shares it among the callers asking for that key, and keeps
 * it until new data or expiry ends it. A caller derives the key from query and scope, may take a
 * lease to keep the entry alive, then asks for the result. The first asker runs the build unlocked
 * while others sleep on built_. Generation counters per organization and signal decide whether a
 * result still counts, and a timer removes an entry that neither a lease nor a build needs.
 */
#include "httpserver/observed_materializer.h"

#include "base/crypto.h"
#include "base/json_writer.h"

namespace skelmir::httpserver {

base::Result<std::string> ObservedQueryKey(const ObservedScope& scope, const storage::SavedQuery& query) {
  std::string text;
  base::JsonWriter w(text);
  w.BeginObject();
  w.IntMember("version", 1);
  w.StringMember("id", query.id);
  w.IntMember("revision", query.revision);
  w.Key("ast");
  query.ast.WriteJson(w);
  w.Key("scope");
  w.BeginObject();
  w.StringMember("organization_id", scope.organization_id);
  // Empty ids are left out rather than written as "", so a scope with just an organization gives
  // {"organization_id":"o","sensitive":false}. Member order is part of the digest: reordering
  // these calls changes the keys.
  if (!scope.project_id.empty()) w.StringMember("project_id", scope.project_id);
  if (!scope.environment_id.empty()) w.StringMember("environment_id", scope.environment_id);
  if (!scope.service_id.empty()) w.StringMember("service_id", scope.service_id);
  w.BoolMember("sensitive", scope.sensitive);
  w.EndObject();
  w.EndObject();
  if (!w.status() || !w.Complete()) return base::Fail("encode observed query identity");
  return base::Sha256Hex(text);
}

ObservedLease::ObservedLease(ObservedLease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), entry_(std::move(other.entry_)) {}

ObservedLease& ObservedLease::operator=(ObservedLease&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ObservedLease::~ObservedLease() { Release(); }

void ObservedLease::Release() {
  // owner_ is cleared first, so a second Release, or the destructor after one, finds null and
  // gives nothing back. The pointer does not own, so a lease must end before its materializer
  // does.
  ObservedMaterializer* owner = std::exchange(owner_, nullptr);
  if (owner != nullptr) owner->Release(key_, entry_);
  entry_.reset();
}

ObservedMaterializer::ObservedMaterializer(base::Duration grace, TimerScheduler* timers) : grace_(grace) {
  if (timers == nullptr) own_timers_ = std::make_unique<ThreadTimerScheduler>();
  timers_ = timers != nullptr ? timers : own_timers_.get();
}

ObservedMaterializer::~ObservedMaterializer() {
  {
    // The lock ends with this block because an expiry callback already running needs mu_ to
    // finish; joining the timer thread while holding it would hang.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, entry] : entries_) {
      if (entry->expiry) timers_->Stop(*entry->expiry);
    }
  }
  own_timers_.reset();  // joins its thread before the entries go
}

std::shared_ptr<ObservedMaterializer::Entry> ObservedMaterializer::FindOrCreateLocked(
    const std::string& key, std::string_view organization_id, std::string_view signal) {
  auto it = entries_.find(key);
  // A hit ignores the organization and signal passed in, so a key must come with the same pair
  // each time; Invalidate matches on the stored one.
  if (it != entries_.end()) return it->second;
  auto entry = std::make_shared<Entry>();
  entry->organization_id = std::string(organization_id);
  entry->signal = std::string(signal);
  entries_.emplace(key, entry);
  return entry;
}

uint64_t ObservedMaterializer::GenerationLocked(std::string_view organization_id,
                                                std::string_view signal) const {
  auto it = generations_.find(std::pair<std::string, std::string>(organization_id, signal));
  return it == generations_.end() ? 0 : it->second;
}

void ObservedMaterializer::ExpireLocked(const std::string& key, const std::shared_ptr<Entry>& entry) {
  if (entry->expiry) timers_->Stop(*entry->expiry);
  std::weak_ptr<Entry> weak = entry;
  // The timer remembers which arming it is, so that one that fired late
  // cannot remove an entry that was leased and released again meanwhile.
  auto armed = std::make_shared<uint64_t>(0);
  // The id is written to armed after Start returns, yet the callback cannot read it too early: it
  // first takes mu_, which the caller still holds.
  uint64_t id = timers_->Start(grace_, [this, key, weak, armed] {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    std::shared_ptr<Entry> current = weak.lock();
    if (!current || it == entries_.end() || it->second != current) return;
    if (current->expiry != *armed || current->references > 0 || current->building) return;
    entries_.erase(it);
  });
  *armed = id;
  entry->expiry = id;
}

ObservedLease ObservedMaterializer::Acquire(const std::string& key, std::string_view organization_id,
                                            std::string_view signal) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Entry> entry = FindOrCreateLocked(key, organization_id, signal);
  ++entry->references;
  if (entry->expiry) {
    timers_->Stop(*entry->expiry);
    entry->expiry.reset();
  }
  return ObservedLease(this, key, entry);
}

void ObservedMaterializer::Release(const std::string& key, const std::shared_ptr<void>& leased) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second != leased || it->second->references <= 0) return;
  if (--it->second->references == 0) ExpireLocked(key, it->second);
}

base::Result<query::Result> ObservedMaterializer::Query(const base::Context& ctx, const std::string& key,
                                                        std::string_view organization_id,
                                                        std::string_view signal, const Build& build) {
  // Declared before the lock so that it is destroyed after mu_ is released, as its callback takes
  // mu_ too. Locking there keeps the wakeup from falling between a waiter's check and its sleep.
  base::DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    built_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  std::shared_ptr<Entry> entry;
  uint64_t generation = 0;
  std::shared_ptr<bool> mine;
  for (;;) {
    entry = FindOrCreateLocked(key, organization_id, signal);
    generation = GenerationLocked(organization_id, signal);
    // A new entry has generation 0, the same as a pair never invalidated, so the result itself
    // must be tested too.
    if (entry->result && entry->generation == generation) return *entry->result;
    if (!entry->building) break;
    // The waiter keeps its own reference to the flag because the builder clears entry->building
    // before setting it. Once awake it loops, and may become the builder if that build failed or
    // was overtaken.
    std::shared_ptr<bool> running = entry->building;
    built_.wait(lock, [&] { return *running || ctx.Done(); });
    if (!*running) return base::Fail(ctx.Err().error());
  }
  mine = std::make_shared<bool>(false);
  entry->building = mine;
  lock.unlock();

  base::Result<query::Result> built = build(ctx);

  lock.lock();
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == entry && entry->building == mine) {
    entry->building.reset();
    // If the generation was 0 before the build and an Invalidate made it 1, this caller still gets
    // the result but it is not stored.
    if (built && GenerationLocked(organization_id, signal) == generation) {
      entry->result = *built;
      entry->generation = generation;
    }
    if (entry->references == 0) ExpireLocked(key, entry);
  }
  *mine = true;
  built_.notify_all();
  return built;
}

void ObservedMaterializer::Invalidate(std::string_view organization_id, std::string_view signal) {
  std::lock_guard<std::mutex> lock(mu_);
  // Dropping results does not reach a build in progress; the advanced counter is what stops it
  // from storing old data.
  ++generations_[std::pair<std::string, std::string>(organization_id, signal)];
  for (auto& [key, entry] : entries_) {
    if (entry->organization_id == organization_id && entry->signal == signal) entry->result.reset();
  }
}

size_t ObservedMaterializer::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

uint64_t ObservedMaterializer::Generation(std::string_view organization_id, std::string_view signal) const {
  std::lock_guard<std::mutex> lock(mu_);
  return GenerationLocked(organization_id, signal);
}

}  // namespace skelmir::httpserver
