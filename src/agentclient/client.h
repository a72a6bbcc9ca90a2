// The agent's HTTPS client: enrollment, delivery of one batch over the
// native ingest protocol, delivery of one edge alert transition, and
// revocation of the agent's own source.
//
// Every answer is read strictly (one JSON value, no undeclared members,
// nothing after it) and every acknowledgement must match what was sent
// field by field. Each operation fails with exactly one fixed message;
// only Send carries the transport's cause, made safe for one log line.
// Nothing is retried here.
//
// A Client keeps its connection to the server open between batches and
// alert transitions and opens a new one only after a failed request or when
// the server (or a front before it) has closed it; Enroll and RevokeSource
// use a connection of their own. A Client may be used from several threads
// at once; concurrent requests each use a connection of their own.
#ifndef SKELMIR_AGENTCLIENT_CLIENT_H_
#define SKELMIR_AGENTCLIENT_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>

#include "agent/sender.h"
#include "agentclient/exchange.h"
#include "model/envelope.h"
#include "base/context.h"
#include "base/error.h"

namespace skelmir::agentclient {

struct EnrollmentResult {
  std::string source_id;
  std::string credential;
};

// The request URLs' common part: "server URL must be an absolute HTTPS
// origin" unless `server_url` is https with a host, no user information,
// an empty or "/" path, no query and no fragment. One trailing "/" is
// removed.
base::Result<std::string> CheckOrigin(std::string_view server_url);

// The source ID inside "skl1.<source ID>.<secret>" (ending at the last
// "."); "invalid source credential" on any fault of the form.
base::Result<std::string> SourceIdFromCredential(std::string_view credential);

// The transport cause as shown in "ingestion request failed (%s)": at most
// 256 characters, control characters as spaces, trimmed, never empty.
std::string SafeCause(std::string_view cause);

class Client final : public agent::Sender {
 public:
  static base::Result<Client> New(std::string_view server_url, std::string_view credential,
                                  Transport transport = {});

  base::Result<storage::Ack> Send(const base::Context& ctx, const model::Batch& batch) override;
  base::Result<storage::Ack> SendEncoded(const base::Context& ctx, const model::Batch& batch,
                                         std::string canonical, std::string digest) override;
  base::Result<storage::SourceAlertTransitionAck> SendAlertTransition(
      const base::Context& ctx, const model::AlertTransition& transition) override;

  const std::string& source_id() const { return source_id_; }

 private:
  Client() = default;
  base::Result<storage::Ack> SendBody(const base::Context& ctx, const model::Batch& batch,
                                      std::string body, const model::BatchEnvelope& envelope);
  std::string ingest_url_;
  std::string transition_url_;
  std::string credential_;
  std::string source_id_;
  std::unique_ptr<ConnectionPool> connections_;
};

base::Result<EnrollmentResult> Enroll(const base::Context& ctx, std::string_view server_url,
                                      std::string_view token, Transport transport = {});

base::Status RevokeSource(const base::Context& ctx, std::string_view server_url,
                          std::string_view credential, Transport transport = {});

}  // namespace skelmir::agentclient

#endif  // SKELMIR_AGENTCLIENT_CLIENT_H_
