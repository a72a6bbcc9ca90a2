// What the runner needs of the server: delivery of one batch and of one
// edge alert transition, each answered by an acknowledgement that already
// matched what was sent. Implemented over HTTPS by agentclient::Client and
// by fakes in tests.
#ifndef SKELMIR_AGENT_SENDER_H_
#define SKELMIR_AGENT_SENDER_H_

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
  virtual base::Result<storage::SourceAlertTransitionAck> SendAlertTransition(
      const base::Context& ctx, const model::AlertTransition& transition) = 0;
};

}  // namespace skelmir::agent

#endif  // SKELMIR_AGENT_SENDER_H_
