#include "agent/runner.h"

#include <algorithm>

#include "agentclient/client.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_first.h"
#include "edgealert/evaluate.h"
#include "hostmetrics/hostmetrics.h"
#include "model/alert_transition.h"
#include "model/canonical.h"
#include "model/identifier.h"

namespace skelmir::agent {
namespace {

// Every cursor the state file takes fits a spooled batch's checkpoint.
static_assert(agentstate::kMaxCheckpointBytes == spool::kMaxCheckpointBytes);

// Names the derivation and its version; never to be changed, since the
// server keys alert transitions by source, rule and epoch.
constexpr std::string_view kEpochLabel = "skelmir agent epoch v1";
constexpr std::string_view kCredentialPrefix = "skl1.";

base::Error Prefixed(const std::string& prefix, const base::Error& cause) {
  return base::Error::Wrap(prefix, cause);
}

std::string StreamSeq(std::string_view stream, uint64_t sequence) {
  return "stream " + std::string(stream) + " sequence " + std::to_string(sequence);
}

base::Status Joined(std::vector<base::Error> errors) {
  if (errors.empty()) return base::Ok();
  if (errors.size() == 1) return base::Fail(errors.front());
  return base::Fail(base::Error::Join(std::move(errors)));
}

CursorPosition PositionOf(const agentstate::Cursor& cursor) {
  return CursorPosition{.device = cursor.device,
                        .inode = cursor.inode,
                        .offset = cursor.offset,
                        .sequence = cursor.sequence,
                        .discarding_line = cursor.discarding_line,
                        .dropped_records = cursor.dropped_records,
                        .discontinuities = cursor.discontinuities};
}

// True when the stored cursor of a stream is at or after a pending batch's
// checkpoint of the same sequence: after the batch was spooled, tail reads
// without records may have moved the cursor past lines that made no record
// (dropped lines, a rotation to an empty file, a truncation). A stored cursor
// behind the checkpoint would read the batch's lines a second time. What the
// cursors know of the files around them plays no part: it describes the
// files, not the place.
bool AtOrAfter(const CursorPosition& stored, const CursorPosition& checkpoint) {
  if (stored == checkpoint) return true;
  if (stored.dropped_records < checkpoint.dropped_records ||
      stored.discontinuities < checkpoint.discontinuities) {
    return false;
  }
  if (stored.device != checkpoint.device || stored.inode != checkpoint.inode) return true;
  if (stored.discontinuities > checkpoint.discontinuities) return true;
  return stored.offset > checkpoint.offset;
}

}  // namespace

base::Result<std::string> SourceIdFromCredential(std::string_view credential) {
  const char* kInvalid = "source credential is invalid";
  if (!credential.starts_with(kCredentialPrefix) ||
      credential.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Fail(kInvalid);
  }
  size_t last = credential.rfind('.');
  if (last < kCredentialPrefix.size() || last + 1 == credential.size()) return base::Fail(kInvalid);
  std::string_view id = credential.substr(kCredentialPrefix.size(), last - kCredentialPrefix.size());
  if (!model::ValidID(id)) return base::Fail(kInvalid);
  return std::string(id);
}

std::string AgentEpoch(std::string_view credential) {
  std::string input(kEpochLabel);
  input.push_back('\0');
  input.append(credential);
  return base::Sha256Hex(input).substr(0, 32);
}

base::Result<agentstate::Cursor> DecodeCheckpoint(std::string_view checkpoint) {
  base::Result<base::FirstJsonValue> doc = base::ParseFirstJsonValue(checkpoint);
  if (!doc) return base::Fail(doc.error());
  base::Result<agentstate::Cursor> cursor = agentstate::DecodeCursor(doc->doc.root());
  if (!cursor) return base::Fail(cursor.error());
  if (doc->trailing) return base::Fail("cursor checkpoint has trailing data");
  if (!agentstate::ValidCursor(*cursor) || cursor->sequence == 0) {
    return base::Fail("cursor checkpoint is invalid");
  }
  return *cursor;
}

base::Result<Runner> Runner::Open(std::string_view credential,
                                  std::optional<agentclient::Transport> transport,
                                  config::Agent configuration) {
  if (!transport && configuration.http_protocol == "http1") transport = agentclient::Http1Transport();
  const std::string server_url = configuration.server_url;
  return Build(credential, std::move(configuration), [&]() -> base::Result<std::unique_ptr<Sender>> {
    base::Result<agentclient::Client> client = agentclient::Client::New(
        server_url, credential, transport.value_or(agentclient::Transport{}));
    if (!client) return base::Fail(client.error());
    return std::unique_ptr<Sender>(std::make_unique<agentclient::Client>(std::move(*client)));
  });
}

base::Result<Runner> Runner::OpenWithSender(std::string_view credential,
                                            std::unique_ptr<Sender> sender,
                                            config::Agent configuration) {
  return Build(credential, std::move(configuration),
               [&]() -> base::Result<std::unique_ptr<Sender>> { return std::move(sender); });
}

base::Result<Runner> Runner::Build(
    std::string_view credential, config::Agent configuration,
    const std::function<base::Result<std::unique_ptr<Sender>>()>& make_sender) {
  base::Result<std::string> source = SourceIdFromCredential(credential);
  if (!source) return base::Fail(source.error());
  base::Result<agentstate::OpenedState> opened = agentstate::Open(configuration.state_file);
  if (!opened) return base::Fail(opened.error());
  base::Result<spool::Spool> spool = spool::Spool::Open(
      configuration.spool_dir, configuration.max_spool_bytes, configuration.max_spool_age);
  if (!spool) return base::Fail(spool.error());
  base::Result<std::unique_ptr<Sender>> sender = make_sender();
  if (!sender) return base::Fail(sender.error());
  if (!model::ValidID(*source) || !*sender) return base::Fail("agent runtime dependencies are invalid");
  if (base::Status v = opened->state.Validate(); !v) return base::Fail(v.error());
  Runner runner;
  runner.epoch_ = AgentEpoch(credential);
  if (runner.epoch_.size() != 32) return base::Fail("agent epoch is invalid");
  runner.configuration_ = std::move(configuration);
  runner.source_id_ = std::move(*source);
  runner.state_store_.emplace(std::move(opened->store));
  runner.state_ = std::move(opened->state);
  runner.spool_.emplace(std::move(*spool));
  runner.sender_ = std::move(*sender);
  // A rotated file is read until it has not grown for two flush intervals,
  // and for a second at least: applications reopen their logs some time
  // after the rename.
  const base::Duration grace = std::max(2 * runner.configuration_.flush_every, base::kSecond);
  for (size_t i = 0; i < runner.configuration_.sources.size(); ++i) {
    runner.tailers_.push_back(std::make_unique<tailer::Tailer>(grace));
  }
  return runner;
}

base::Result<Runner::Recovery> Runner::RecoverCheckpoints() {
  base::Result<std::vector<spool::Entry>> entries = spool_->List();
  if (!entries) return base::Fail(entries.error());
  // A fault in one stream's pending files stops recovery of that stream
  // only: its files are still offered for delivery, nothing is collected
  // for it in this cycle, and the other streams go on.
  Recovery recovery;
  agentstate::State next = state_;
  bool adopted = false;
  auto block = [&](const spool::Entry& e, base::Error err) {
    recovery.blocked_streams.insert(e.stream_id);
    recovery.errors.push_back(Prefixed("recover " + StreamSeq(e.stream_id, e.sequence), err));
  };
  std::set<std::string> listed;
  for (const spool::Entry& e : *entries) {
    listed.insert(e.path);
    if (recovery.blocked_streams.contains(e.stream_id)) continue;
    // A file is read and verified once per process: its name holds the
    // digest of its bytes, so a later listing of the same name is the same
    // file. Files this process spooled are known without reading.
    std::optional<agentstate::Cursor> read;
    auto known = verified_.find(e.path);
    if (known == verified_.end()) {
      base::Result<agentstate::Cursor> verified = VerifyCheckpoint(e);
      if (!verified) {
        block(e, verified.error());
        continue;
      }
      read = std::move(*verified);
      known = verified_.emplace(e.path, PositionOf(*read)).first;
    }
    const CursorPosition& checkpoint = known->second;
    auto it = next.streams.find(e.stream_id);
    const CursorPosition stored =
        it == next.streams.end() ? CursorPosition{} : PositionOf(it->second);
    uint64_t c = checkpoint.sequence;
    uint64_t s = stored.sequence;
    if (c < s) continue;  // already counted; the file only waits for delivery
    if (c == s) {
      if (!AtOrAfter(stored, checkpoint)) {
        block(e, base::Error::New("pending spool checkpoint conflicts with agent state"));
      }
      continue;
    }
    if (c == s + 1) {
      // The checkpoint becomes the stream's cursor, whole. That takes a
      // cycle ended between spooling and saving the state, which is rare: a
      // file known from an earlier cycle is read again rather than kept
      // whole in memory.
      if (!read) {
        base::Result<agentstate::Cursor> again = VerifyCheckpoint(e);
        if (!again) {
          block(e, again.error());
          continue;
        }
        read = std::move(*again);
      }
      next.streams[e.stream_id] = std::move(*read);
      adopted = true;
      continue;
    }
    block(e, base::Error::New("pending spool checkpoint has a sequence gap"));
  }
  std::erase_if(verified_, [&](const auto& known) { return !listed.contains(known.first); });
  if (adopted) {
    // The adopted cursors of blocked streams are kept too: each was the
    // checkpoint right after the state's own cursor, so it is never behind.
    if (base::Status s = state_store_->Save(next); !s) return base::Fail(s.error());
    state_ = std::move(next);
  }
  return recovery;
}

base::Result<agentstate::Cursor> Runner::VerifyCheckpoint(const spool::Entry& entry) const {
  base::Result<spool::ReadResult> read = spool_->ReadWithCheckpoint(entry);
  if (!read) return base::Fail(read.error());
  if (read->checkpoint.empty()) return base::Fail("pending spool batch lacks a cursor checkpoint");
  base::Result<agentstate::Cursor> checkpoint = DecodeCheckpoint(read->checkpoint);
  if (!checkpoint || checkpoint->sequence != entry.sequence) {
    return base::Fail("pending spool checkpoint is invalid");
  }
  return *checkpoint;
}

base::Result<bool> Runner::DeliverEntry(const base::Context& ctx, const spool::Entry& entry,
                                        std::vector<base::Error>& errors) {
  // A batch spooled in this cycle is sent from memory: reading its file
  // back would only give the same batch at the cost of a decompression and
  // two parses.
  std::optional<model::Batch> held;
  if (auto recent = recent_.find(entry.path); recent != recent_.end()) {
    held = std::move(recent->second);
    recent_held_records_ -= held->records.size();
    recent_.erase(recent);
  } else {
    base::Result<spool::ReadResult> read = spool_->ReadWithCheckpoint(entry);
    if (!read) return base::Fail(read.error());
    held = std::move(read->batch);
  }
  const model::Batch& batch = *held;
  const std::string where = StreamSeq(entry.stream_id, entry.sequence);
  // The batch is encoded once: its digest is the SHA-256 of its canonical
  // encoding, which is also what the sender sends.
  base::Result<std::string> canonical = model::EncodeBatch(batch);
  std::optional<std::string> digest;
  if (canonical) digest = base::Sha256Hex(*canonical);
  base::Result<storage::Ack> ack = canonical ? sender_->SendEncoded(ctx, batch, std::move(*canonical), *digest)
                                             : sender_->Send(ctx, batch);
  if (!ack) {
    errors.push_back(Prefixed("deliver " + where, ack.error()));
    return false;
  }
  if (!digest || ack->source_id != batch.source_id || ack->stream_id != batch.stream_id ||
      ack->sequence != batch.sequence || ack->batch_digest != *digest) {
    errors.push_back(base::Error::New("deliver " + where + ": acknowledgement does not match exact batch"));
    return false;
  }
  for (const config::AgentAlertRule& rule : configuration_.alert_rules) {
    if (rule.stream_id != batch.stream_id) continue;
    base::Result<edgealert::Evaluation> ev = edgealert::Evaluate(rule, batch);
    if (!ev) {
      errors.push_back(Prefixed("evaluate alert rule " + rule.id + " for " + where, ev.error()));
      return false;
    }
    model::AlertTransition t;
    t.version = 1;
    t.rule_id = rule.id;
    t.rule_revision = rule.revision;
    t.agent_epoch = epoch_;
    t.sequence = batch.sequence;
    t.stream_id = batch.stream_id;
    t.batch_sequence = batch.sequence;
    t.segment_digest = ack->digest;
    t.window_start = ev->window_start;
    t.window_end = ev->window_end;
    t.state = ev->state;
    t.observed_at = ev->observed_at;
    const std::string rule_where = "deliver alert rule " + rule.id + " for " + where;
    base::Result<storage::SourceAlertTransitionAck> tack = sender_->SendAlertTransition(ctx, t);
    if (!tack) {
      if (base::Is(tack.error(), ErrTransitionRefused)) {
        // The server will never take this transition; holding the batch
        // for it would block the stream for good.
        if (notice_) notice_("drop alert rule " + rule.id + " for " + where + ": " + tack.error().message());
        continue;
      }
      errors.push_back(Prefixed(rule_where, tack.error()));
      return false;
    }
    base::Result<std::string> tdigest = t.Digest();
    if (!tdigest || tack->source_id != batch.source_id || tack->rule_id != rule.id ||
        tack->rule_revision != rule.revision || tack->agent_epoch != epoch_ ||
        tack->sequence != t.sequence || tack->digest != *tdigest) {
      errors.push_back(base::Error::New(rule_where + ": acknowledgement does not match exact transition"));
      return false;
    }
  }
  if (base::Status s = spool_->Acknowledge(entry, entry.digest); !s) return base::Fail(s.error());
  return true;
}

base::Status Runner::Deliver(const base::Context& ctx) {
  base::Result<std::vector<spool::Entry>> entries = spool_->List();
  if (!entries) return base::Fail(entries.error());
  std::set<std::string> failed;
  std::vector<base::Error> errors;
  for (const spool::Entry& entry : *entries) {
    if (failed.contains(entry.stream_id)) continue;
    base::Result<bool> ok = DeliverEntry(ctx, entry, errors);
    if (!ok) return base::Fail(ok.error());
    if (!*ok) failed.insert(entry.stream_id);
  }
  return Joined(std::move(errors));
}

Runner::SpoolOutcome Runner::SpoolObservations(const std::string& stream_id,
                                               const std::string& signal,
                                               std::vector<model::Observation> records,
                                               const agentstate::Cursor& cursor, base::Time now) {
  model::Batch batch;
  batch.version = 1;
  batch.source_id = source_id_;
  batch.stream_id = stream_id;
  batch.sequence = cursor.sequence;
  batch.observed_at = now.UTC();
  batch.signal = signal;
  batch.records = std::move(records);
  std::string checkpoint = agentstate::EncodeCursor(cursor);
  base::Result<spool::Entry> put = spool_->PutWithCheckpoint(batch, checkpoint, now);
  if (!put) return {false, base::Fail(put.error())};
  verified_[put->path] = PositionOf(cursor);
  if (recent_held_records_ + batch.records.size() <= kMaxRecentRecords) {
    recent_held_records_ += batch.records.size();
    recent_[put->path] = std::move(batch);
  }
  if (after_spool_ && !after_spool_()) return {true, base::Fail("agent cycle stopped after spooling")};
  state_.streams[stream_id] = cursor;
  return {true, state_store_->Save(state_)};
}

base::Status Runner::RunOnce(const base::Context& ctx, base::Time now) {
  if (now.IsZero()) return base::Fail("agent cycle time is required");
  recent_.clear();  // left by a cycle that ended early
  recent_held_records_ = 0;
  base::Result<Recovery> recovery = RecoverCheckpoints();
  if (!recovery) return base::Fail(recovery.error());
  std::vector<base::Error> errors = std::move(recovery->errors);

  base::Status first = Deliver(ctx);
  if (!first) errors.push_back(first.error());

  const int64_t limit = configuration_.batch_records;
  for (size_t i = 0; i < configuration_.sources.size(); ++i) {
    const config::AgentSource& source = configuration_.sources[i];
    const std::string& stream = source.stream_id;
    if (recovery->blocked_streams.contains(stream)) continue;
    auto found = state_.streams.find(stream);
    agentstate::Cursor cursor = found == state_.streams.end() ? agentstate::Cursor{} : found->second;

    // Spools one chunk; false when the source must stop (error recorded),
    // or an error when the cycle must end.
    auto spool_chunk = [&](const std::string& signal, std::vector<model::Observation> chunk,
                           agentstate::Cursor next) -> base::Result<bool> {
      SpoolOutcome out = SpoolObservations(stream, signal, std::move(chunk), next, now);
      if (out.spooled && !out.status) return base::Fail(out.status.error());
      if (!out.spooled) {
        errors.push_back(Prefixed("spool stream " + stream, out.status.error()));
        return false;
      }
      return true;
    };

    if (source.kind == "linux_metrics") {
      hostmetrics::CollectResult collected =
          hostmetrics::Collect(now, source.linux_metrics.value_or(hostmetrics::Config{}));
      std::vector<model::Observation>& all = collected.observations;
      for (size_t at = 0; at < all.size(); at += static_cast<size_t>(limit)) {
        size_t end = std::min(all.size(), at + static_cast<size_t>(limit));
        std::vector<model::Observation> chunk(std::make_move_iterator(all.begin() + at),
                                              std::make_move_iterator(all.begin() + end));
        agentstate::Cursor next = cursor;
        next.sequence = cursor.sequence + 1;
        base::Result<bool> ok = spool_chunk(std::string(model::kSignalMetrics), std::move(chunk), next);
        if (!ok) return base::Fail(ok.error());
        if (!*ok) break;
        cursor = next;
      }
      if (collected.error) errors.push_back(Prefixed("collect stream " + stream, *collected.error));
      continue;
    }

    tailer::Source tail{.kind = source.kind, .path = source.path,
                        .sensitive_fields = source.sensitive_fields};
    base::Result<tailer::ReadResult> read =
        tailers_[i]->Read(tail, cursor, static_cast<int>(limit), now);
    if (!read) {
      errors.push_back(Prefixed("collect stream " + stream, read.error()));
      continue;
    }
    if (!read->records.empty()) {
      agentstate::Cursor next = read->cursor;
      next.sequence = cursor.sequence + 1;
      base::Result<bool> ok = spool_chunk(read->signal, std::move(read->records), next);
      if (!ok) return base::Fail(ok.error());
      continue;
    }
    if (!(read->cursor == cursor)) {
      state_.streams[stream] = read->cursor;
      if (base::Status s = state_store_->Save(state_); !s) return s;
    }
  }

  if (first) {
    if (base::Status again = Deliver(ctx); !again) errors.push_back(again.error());
  }
  recent_.clear();
  recent_held_records_ = 0;
  return Joined(std::move(errors));
}

}  // namespace skelmir::agent
