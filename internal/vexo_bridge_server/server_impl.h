#pragma once
// Templates shared by the handler files of VexoBridgeServer.

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <type_traits>

#include "internal/grpc_serving/grpc_text.h"
#include "internal/vexo_bridge_server/vexo_bridge_server.h"

namespace vexo_bridge_server {

inline constexpr std::string_view kServicePath = "/vexo.VexoService/";

inline const grpc::Status kClientNotFound(grpc::StatusCode::NOT_FOUND, "Client is not found");
inline const grpc::Status kNotCreated(grpc::StatusCode::UNAVAILABLE, "Vexo instanse is not created");
inline const grpc::Status kTooManyCalls(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls in progress at the service");
inline const grpc::Status kSessionCrowded(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls wait for this session");

// The one RPC that honours an idempotency key (see keyed_calls.cpp).
inline constexpr std::string_view kKeyedRpc = "VexoCallMethod";

// The client's idempotency key for a call of `rpc`, when it sent one: nothing, the key, or the
// status that refuses a key that is no key, or a key on an RPC that cannot honour it.
struct IdempotencyKey {
  std::optional<std::string> key;
  grpc::Status refusal;
};
IdempotencyKey FindIdempotencyKey(const grpc::ServerContextBase& context, std::string_view rpc);

// A handler counted among those that may block, for as long as it lives; empty (and not
// counted) when the count is at its bound.
class BlockingSlot {
 public:
  BlockingSlot(std::atomic<std::size_t>& count, std::size_t limit) : count_(&count) {
    if (count.fetch_add(1) >= limit) {
      count.fetch_sub(1);
      count_ = nullptr;
    }
  }
  ~BlockingSlot() {
    if (count_) count_->fetch_sub(1);
  }
  BlockingSlot(const BlockingSlot&) = delete;
  BlockingSlot& operator=(const BlockingSlot&) = delete;
  explicit operator bool() const { return count_ != nullptr; }

 private:
  std::atomic<std::size_t>* count_;
};

// A console trace line, written at once so it interleaves truthfully with other threads' lines.
inline void consoleLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

template <class Request, class Response, class Handler>
grpc::Status VexoBridgeServer::withCallLog(grpc::ServerContext* context, std::string_view rpc, const Request& request,
                                           Response* response, Handler&& handler) {
  const auto address = vexo_manager::AddressFromPeer(context->peer()).value_or("");
  vbsLog_->Info().Msgf("[{}{}] {}", kServicePath, rpc, address);
  grpc::Status status = handler();
  vbsLog_->Info().RawJson("msg_json <", grpc_serving::LoggedJson(request)).Send();
  vbsLog_->Info().RawJson("msg_json >", status.ok() ? grpc_serving::LoggedJson(*response) : "null").Send();
  if (!status.ok()) vbsLog_->Info().Msgf("Запрос клиент {} обработан с ошибкой: {}", address, grpc_serving::StatusText(status));
  return status;
}

// The status page's record of a session's call: its result, and a refusal as its last error.
template <class Response>
void noteCall(vexo_manager::SessionNotes& notes, std::string_view rpc, const grpc::Status& status,
              const Response* response) {
  if (!status.ok()) {
    notes.Call(rpc, grpc_serving::StatusText(status));
    notes.Error(fmt::format("{}: {}", rpc, grpc_serving::StatusText(status)));
    return;
  }
  if constexpr (std::is_same_v<Response, vexo::Result>) {
    if (response->result() != 0) return notes.Call(rpc, fmt::format("driver error {}", response->result()));
  }
  notes.Call(rpc, "OK");
}

struct VexoBridgeServer::Access {
  enum class Identify { CallRule, Address };
  Identify identify = Identify::CallRule;  // Address: Create, which finds the session by its connection
  bool lockMu = true;                      // hold the session's Mu around the body
  bool needsInstance = true;               // refuse with UNAVAILABLE when there is none under Mu
  std::string_view trace;                  // prints "    <trace> lock" and "unlock" around Mu
  // False for a call that cannot reach the register: its idempotency key is checked, but claims
  // no record, so that calls the register never sees cannot fill the store of outcomes.
  bool reachesRegister = true;
};

template <class Request, class Response, class Body>
grpc::Status VexoBridgeServer::withSession(grpc::ServerContext* context, std::string_view rpc,
                                           const Request& request, Response* response, const Access& access,
                                           Body&& body) {
  return withCallLog(context, rpc, request, response, [&]() -> grpc::Status {
    // A key is checked before anything runs: a bad one, or one on an RPC that cannot honour it.
    const auto key = FindIdempotencyKey(*context, rpc);
    if (!key.refusal.ok()) return key.refusal;
    ClientPtr client;
    if (access.identify == Access::Identify::Address) {
      client = clients_.GetClientVexo(context->peer());
      if (!client) return kClientNotFound;
    } else {
      auto identified = identify(*context);
      if (!identified.status.ok()) return identified.status;
      client = std::move(identified.client);
    }
    // From here the handler may block: for Mu, inside the driver. Each bound refuses the one
    // call over it, and a thread must stand ready to wait on the queue meanwhile.
    BlockingSlot slot(blocking_, limits_.blocking);
    if (!slot) return kTooManyCalls;
    if (auto ready = concurrency::CompletionLoop::ReadyToBlock(); !ready)
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, ready.error().text()};
    auto run = [&]() -> grpc::Status {
      std::unique_lock lock(client->Mu, std::defer_lock);
      if (access.lockMu) {
        if (!access.trace.empty()) consoleLine(fmt::format("    {} lock", access.trace));
        if (!client->Mu.LockUnlessCrowded(limits_.sessionWaiting)) return kSessionCrowded;
        lock = std::unique_lock(client->Mu, std::adopt_lock);
      }
      auto vexo = client->Vexo();  // settled while Mu is held
      if (access.lockMu && vexo) client->PassUnsentPermission();
      // A keyed call counts itself once it knows it runs (see reconcile.h).
      std::optional<RegisterPasses::InFlight> inFlight;
      if (passes_ && vexo && !key.key && RegisterPasses::MayMakeDocument(rpc))
        inFlight.emplace(passes_->Pass(client->Info().SerialNumber));
      grpc::Status status = access.needsInstance && !vexo ? kNotCreated
                            : key.key && access.reachesRegister ? keyedCall(*context, rpc, request, response, *client, vexo.get(), *key.key,
                                                  [&] { return body(*client, vexo.get()); })
                                      : body(*client, vexo.get());
      if (access.lockMu && !access.trace.empty()) consoleLine(fmt::format("    {} unlock", access.trace));
      return status;
    };
    const grpc::Status status = run();
    noteCall(*client->Notes, rpc, status, response);
    return status;
  });
}

template <class Request, class Response, class Body>
grpc::Status VexoBridgeServer::withVexo(grpc::ServerContext* context, std::string_view rpc, const Request& request,
                                        Response* response, Body&& body) {
  return withSession(context, rpc, request, response, Access{},
                     [&](vexo_manager::ClientVexo& client, vexo10::IVexo* vexo) { return body(client, *vexo); });
}

}  // namespace vexo_bridge_server
