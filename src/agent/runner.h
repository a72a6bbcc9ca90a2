// The agent's collect-and-deliver cycle.
//
// Each RunOnce: reconcile the cursor state with the spool (adopting the
// checkpoint of a batch spooled just before a crash), deliver what is
// pending, collect from every source into sequenced batches that are
// spooled with their checkpoints before the cursor moves, and deliver again
// when the first pass went through. A spool file is deleted only after the
// batch and every alert transition computed from it were acknowledged
// exactly; no sequence number is ever given to two different batches.
//
// One task calls RunOnce repeatedly and never concurrently; no locks. The
// runner writes no log lines of its own: failures come back from RunOnce
// (one message per line) and dropped transitions go to the notice sink.
#ifndef SKELMIR_AGENT_RUNNER_H_
#define SKELMIR_AGENT_RUNNER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sender.h"
#include "agentclient/exchange.h"
#include "agentstate/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/agent_config.h"
#include "spool/spool.h"
#include "tailer/tailer.h"

namespace skelmir::agent {

// The source ID inside "skl1.<source ID>.<secret>"; "source credential is
// invalid" on any fault of the form.
base::Result<std::string> SourceIdFromCredential(std::string_view credential);

// 32 lowercase hex digits, stable for one credential: the first 16 bytes of
// SHA-256(label, 0x00, credential).
std::string AgentEpoch(std::string_view credential);

// Strict reading of a spool checkpoint: "cursor checkpoint has trailing
// data", "cursor checkpoint is invalid" (a cursor the state file refuses,
// or a zero sequence), or the decoder's own error.
base::Result<agentstate::Cursor> DecodeCheckpoint(std::string_view checkpoint);

// The place a cursor marks in its stream, without what it knows of the
// files around it (fingerprints, modification times, records of files
// read): all that recovery compares of a pending file's checkpoint, and a
// fixed few bytes however much the cursor holds besides.
struct CursorPosition {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t offset = 0;
  uint64_t sequence = 0;
  bool discarding_line = false;
  uint64_t dropped_records = 0;
  uint64_t discontinuities = 0;

  bool operator==(const CursorPosition&) const = default;
};

class Runner {
 public:
  // Builds the HTTPS client from the configuration. Without a transport,
  // "http1" in the configuration selects the HTTP/1-only transport.
  static base::Result<Runner> Open(std::string_view credential,
                                   std::optional<agentclient::Transport> transport,
                                   config::Agent configuration);
  // The same with a sender of the caller's (tests, other transports).
  static base::Result<Runner> OpenWithSender(std::string_view credential,
                                             std::unique_ptr<Sender> sender,
                                             config::Agent configuration);

  // One cycle at `now` (UTC). Returns the recorded failures joined in order.
  base::Status RunOnce(const base::Context& ctx, base::Time now);

  // Receives one line per alert transition the server refused as invalid
  // (it is dropped and does not hold its batch).
  void SetNoticeSink(std::function<void(const std::string&)> sink) { notice_ = std::move(sink); }

  // Tests: called after each batch is spooled and before the cursor state
  // is saved. Returning false ends the cycle right there, leaving the files
  // as a process killed between the two writes would.
  void SetAfterSpoolHookForTesting(std::function<bool()> hook) { after_spool_ = std::move(hook); }

  const agentstate::State& state() const { return state_; }
  const std::string& agent_epoch() const { return epoch_; }

 private:
  Runner() = default;
  // Source ID, state, spool, then the sender, then the checks of the whole.
  static base::Result<Runner> Build(
      std::string_view credential, config::Agent configuration,
      const std::function<base::Result<std::unique_ptr<Sender>>()>& make_sender);
  struct Recovery {
    std::set<std::string> blocked_streams;
    std::vector<base::Error> errors;
  };
  base::Result<Recovery> RecoverCheckpoints();
  // Reads a pending file back and decodes its checkpoint.
  base::Result<agentstate::Cursor> VerifyCheckpoint(const spool::Entry& entry) const;
  base::Status Deliver(const base::Context& ctx);
  struct SpoolOutcome {
    bool spooled = false;
    base::Status status;
  };
  SpoolOutcome SpoolObservations(const std::string& stream_id, const std::string& signal,
                                 std::vector<model::Observation> records,
                                 const agentstate::Cursor& cursor, base::Time now);
  // Delivers one entry; false when the stream failed (error recorded).
  base::Result<bool> DeliverEntry(const base::Context& ctx, const spool::Entry& entry,
                                  std::vector<base::Error>& errors);

  config::Agent configuration_;
  std::string source_id_;
  std::optional<agentstate::Store> state_store_;
  agentstate::State state_;
  std::optional<spool::Spool> spool_;
  std::unique_ptr<Sender> sender_;
  std::string epoch_;
  // One per configured source, kept across cycles so that a rename of the
  // file being read is followed.
  std::vector<std::unique_ptr<tailer::Tailer>> tailers_;
  // The checkpoint position of every pending file verified or spooled by
  // this process, by path (the name holds the file's digest). Positions
  // only, so that a long outage's backlog costs little memory; the whole
  // checkpoint is read again in the rare case it is adopted.
  std::map<std::string, CursorPosition> verified_;
  // Batches spooled in the current cycle, by path, kept for its second
  // delivery pass up to kMaxRecentRecords records in all.
  static constexpr size_t kMaxRecentRecords = 5000;
  std::map<std::string, model::Batch> recent_;
  size_t recent_held_records_ = 0;
  std::function<void(const std::string&)> notice_;
  std::function<bool()> after_spool_;
};

}  // namespace skelmir::agent

#endif  // SKELMIR_AGENT_RUNNER_H_
