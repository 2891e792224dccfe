// The terminal's nine subscriptions. Each is a callback reactor; its start checks call the
// driver and run on the server's workers; it then stays open, holding no thread, until its
// context ends.
#include <fmt/format.h>

#include "internal/lorq_bridge_server/lorq_bridge_server.h"
#include "internal/lorq_bridge_server/server_impl.h"
#include "internal/lorq_bridge_server/subscription.h"

namespace lorq_bridge_server {

using vexo_manager::ClientVexo;
using vexo_manager::StreamHandle;

template <class M>
grpc::ServerWriteReactor<M>* LorqBridgeServer::subscribe(grpc::CallbackServerContext* context, std::string_view rpc,
                                                         StreamHandle<M> ClientVexo::Streams::*field) {
  auto subscription = std::make_shared<Subscription<M>>(sendTimeout_);
  auto* reactor = new SubscriptionReactor<M>(context, subscription);
  // The start work holds the call, so the context stays valid until it is done.
  auto start = [this, context, subscription, field, name = std::string(rpc)] {
    auto [client, status] = boundSession(*context);
    if (!status.ok()) {
      subscription->endWith(status);
      subscription->release();
      return;
    }
    auto onEnd = [this, client, name] {
      const auto address = clients_.GetClientAddress(client).value_or("");
      const auto line = fmt::format("Подписка {} завершена, клиент {} отключился", name, address);
      printLine(line + "\n");
      lbsLog_->Info().Msg(line);
    };
    if (subscription->markStarted(std::move(onEnd))) {
      client->SetStream(field, StreamHandle<M>(subscription));
      if constexpr (std::is_same_v<M, Empty>) {
        // A terminal that has not allowed marking-code work is asked at once.
        if (field == &ClientVexo::Streams::ImcPermissionRequest && !client->IsImcPermit())
          (void)subscription->Send(Empty());
      }
    }
    subscription->release();
  };
  if (!workers_.Post(std::move(start))) {
    subscription->endWith({grpc::StatusCode::UNAVAILABLE, "server is stopping"});
    subscription->release();
  }
  return reactor;
}

#define LORQ_SUBSCRIPTION(rpc, Message, field)                                                      \
  grpc::ServerWriteReactor<Message>* LorqBridgeServer::rpc(grpc::CallbackServerContext* context, \
                                                           const Empty*) {                        \
    return subscribe<Message>(context, #rpc, &ClientVexo::Streams::field);                         \
  }
#include "internal/lorq_bridge_server/subscriptions.def"

}  // namespace lorq_bridge_server
