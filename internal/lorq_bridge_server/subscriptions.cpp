// The terminal's nine subscriptions. Each is a synchronous server stream: its handler thread runs
// the start checks, which call the driver, then serves the subscription until its call ends.
#include <fmt/format.h>

#include "internal/lorq_bridge_server/lorq_bridge_server.h"
#include "internal/lorq_bridge_server/server_impl.h"
#include "internal/lorq_bridge_server/subscription.h"

namespace lorq_bridge_server {

using vexo_manager::ClientVexo;
using vexo_manager::StreamHandle;

// Counts a subscription open, by its terminal's address, while it lives.
class LorqBridgeServer::OpenSubscription {
 public:
  OpenSubscription(LorqBridgeServer& server, std::string address) : server_(server), address_(std::move(address)) {
    std::lock_guard lock(server_.subscriptionsMu_);
    ++server_.subscriptionsOpen_[address_];
  }
  ~OpenSubscription() {
    std::lock_guard lock(server_.subscriptionsMu_);
    if (--server_.subscriptionsOpen_[address_] == 0) server_.subscriptionsOpen_.erase(address_);
  }
  OpenSubscription(const OpenSubscription&) = delete;
  OpenSubscription& operator=(const OpenSubscription&) = delete;

 private:
  LorqBridgeServer& server_;
  const std::string address_;
};

std::vector<LorqBridgeServer::TerminalView> LorqBridgeServer::Terminals() const {
  std::vector<TerminalView> terminals;
  for (const auto& [address, client] : clients_.Entries())
    terminals.push_back({address, client ? client->Info().SerialNumber : "", 0});
  std::lock_guard lock(subscriptionsMu_);
  for (auto& terminal : terminals)
    if (auto open = subscriptionsOpen_.find(terminal.address); open != subscriptionsOpen_.end())
      terminal.subscriptions = open->second;
  return terminals;
}

std::size_t LorqBridgeServer::SubscriptionsOpen() const {
  std::lock_guard lock(subscriptionsMu_);
  std::size_t open = 0;
  for (const auto& [address, count] : subscriptionsOpen_) open += count;
  return open;
}

template <class M>
grpc::Status LorqBridgeServer::subscribe(grpc::ServerContext* context, grpc::ServerWriter<M>* writer,
                                         std::string_view rpc, StreamHandle<M> ClientVexo::Streams::*field) {
  if (auto denied = refused(*context)) return *denied;
  auto [client, status] = boundSession(*context);
  // A call cancelled before it was established ends as cancelled, leaving the session as it was.
  if (context->IsCancelled()) return ContextError(*context);
  if (!status.ok()) return status;
  auto onEnd = [this, client, name = std::string(rpc)] {
    const auto address = clients_.GetClientAddress(client).value_or("");
    const auto line = fmt::format("Подписка {} завершена, клиент {} отключился", name, address);
    printLine(line + "\n");
    lbsLog_->Info().Msg(line);
  };
  auto subscription = std::make_shared<Subscription<M>>(
      sendTimeout_, [context] { context->TryCancel(); }, std::move(onEnd));
  client->SetStream(field, StreamHandle<M>(subscription));
  const OpenSubscription counted(*this, vexo_manager::AddressFromPeer(context->peer()).value_or(""));
  if constexpr (std::is_same_v<M, Empty>) {
    // A terminal that has not allowed marking-code work is asked at once.
    if (field == &ClientVexo::Streams::ImcPermissionRequest && !client->IsImcPermit()) {
      const Empty request;
      return subscription->Serve(*context, *writer, &request);
    }
  }
  return subscription->Serve(*context, *writer);
}

#define LORQ_SUBSCRIPTION(rpc, Message, field)                                                   \
  grpc::Status LorqBridgeServer::rpc(grpc::ServerContext* context, const Empty*,               \
                                     grpc::ServerWriter<Message>* writer) {                    \
    return subscribe<Message>(context, writer, #rpc, &ClientVexo::Streams::field);             \
  }
#include "internal/lorq_bridge_server/subscriptions.def"

}  // namespace lorq_bridge_server
