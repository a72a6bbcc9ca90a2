/*
 * Builds errors as immutable shared nodes and searches the causes below them; each builder
 * allocates a new node, whose address serves as the error's identity.
 */
#include "base/error.h"

#include <utility>

namespace skelmir::base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}}));
}

Error Error::WithCause(std::string message, Error cause) {
  std::vector<Error> causes;
  causes.push_back(std::move(cause));
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes)}));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix);
  message.append(": ");
  message.append(cause.message());
  // The text must be complete by now, since cause is given away here.
  return WithCause(std::move(message), std::move(cause));
}

Error Error::Join(std::vector<Error> errors) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message.push_back('\n');
    message.append(errors[i].message());
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(errors)}));
}

const std::string& Error::message() const { return node_->message; }

const std::vector<Error>& Error::causes() const { return node_->causes; }

// Searches depth first, comparing nodes and not texts. It ends because a node can only hold errors
// that existed before it, so no cycle can form.
bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

}  // namespace skelmir::base
