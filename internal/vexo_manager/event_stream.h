#pragma once
// The terminal's event subscriptions as the sessions hold them. The TS PIoT service implements
// EventStream over a gRPC server stream; tests use an in-memory one.

#include <memory>

#include "pkg/vexo/error.h"

namespace vexo_manager {

// One subscription's stream of messages of one kind. Shared: the session holds it, the relay
// sends on it, and it outlives the subscription. Implementations are thread-safe: at most one
// Send runs at a time, a Send blocks until the message is delivered to the transport, and once
// the subscription has ended every Send fails at once with an error, touching nothing released.
template <class Message>
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual vexo10::Status Send(const Message& message) = 0;
};

template <class Message>
using StreamHandle = std::shared_ptr<EventStream<Message>>;

}  // namespace vexo_manager
