// What the runner needs of the server: delivery of one batch and of one
// edge alert transition, each answered by an acknowledgement that already
// matched what was sent. Implemented over HTTPS by agentclient::Client and
// by fakes in tests.
#ifndef SKELMIR_AGENT_SENDER_H_
#define SKELMIR_AGENT_SENDER_H_

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/alert_transition.h"
#include "model/batch.h"
#include "storage/source_alerts.h"
#include "storage/types.h"

namespace skelmir::agent {

// Reachable with Is() from a SendAlertTransition failure whose transition
// the server refused as invalid (a 4xx answer other than 401, 408 and 429):
// sending it again can never succeed, so the runner drops it.
inline const base::Error ErrTransitionRefused =
    base::Error::New("alert transition refused by the server");

class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Result<storage::Ack> Send(const base::Context& ctx, const model::Batch& batch) = 0;
  // Send for a batch the caller has encoded already: `canonical` is its
  // canonical encoding (model::EncodeBatch) and `digest` that encoding's
  // SHA-256, the batch's Digest. A sender that sends the canonical encoding
  // uses them instead of encoding the batch again; by default this is Send.
  virtual base::Result<storage::Ack> SendEncoded(const base::Context& ctx,
                                                 const model::Batch& batch,
                                                 std::string canonical, std::string digest) {
    (void)canonical;
    (void)digest;
    return Send(ctx, batch);
  }
  virtual base::Result<storage::SourceAlertTransitionAck> SendAlertTransition(
      const base::Context& ctx, const model::AlertTransition& transition) = 0;
};

}  // namespace skelmir::agent

#endif  // SKELMIR_AGENT_SENDER_H_
