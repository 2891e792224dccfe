// The gRPC side of a bridge connection: one connection of its own to the register access
// service, registered as a TCP-bridge client, and the three tasks that use it.
#include <fmt/format.h>

#include <array>
#include <climits>
#include <future>
#include <optional>
#include <string_view>

#include "internal/grpc_serving/grpc_text.h"
#include "internal/idempotency/key.h"
#include "internal/tcp_bridge/bridge_json.h"
#include "internal/tcp_bridge/tcp_bridge.h"
#include "internal/vexo_manager/client_vexo.h"
#include "pkg/logger/env.h"

namespace tcp_bridge {

using nlohmann::json;

namespace {

constexpr std::string_view kNoErrors = "Ошибок нет";
constexpr std::string_view kNotConnected = "Соединение не установлено: сначала выполните задачу connect";
// The longest path there can be, without its terminator. A longer uemFile is refused before it
// reaches the environment, where every value set stays in memory for good.
constexpr size_t kLongestPath = PATH_MAX - 1;

json answer(int code, std::string_view description) { return json{{"error", code}, {"description", description}}; }

// A request key that must be a text; nothing when it is missing or of another kind.
std::optional<std::string> textOf(const json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

using TaskHandler = json (*)(TcpBridgeClient&, const json&);

// The tasks a client may send, by their exact "task" text.
constexpr std::array<std::pair<std::string_view, TaskHandler>, 3> kTasks = {{
    {"connect",
     [](TcpBridgeClient& client, const json& request) {
       auto instanceName = textOf(request, "instanceName");
       auto uemFile = textOf(request, "uemFile");
       if (!instanceName || !uemFile)
         return answer(701, "Неверная задача connect: ключи \"instanceName\" и \"uemFile\" должны быть текстами");
       if (uemFile->size() > kLongestPath)
         return answer(701, fmt::format("Неверная задача connect: путь \"uemFile\" длиннее {} байт", kLongestPath));
       return client.connect(*instanceName, *uemFile);
     }},
    {"state", [](TcpBridgeClient& client, const json&) { return client.state(); }},
    {"callMethod",
     [](TcpBridgeClient& client, const json& request) {
       auto text = textOf(request, "json");
       if (!text) return answer(705, "Неверная задача callMethod: ключ \"json\" должен быть текстом");
       return client.callMethod(*text);
     }},
}};

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view TaskLabel(const json& request) {
  const auto task = request.find("task");
  if (task != request.end() && task->is_string())
    for (const auto& [taskName, handler] : kTasks)
      if (*task == taskName) return taskName;
  return "unknown";
}

TcpBridgeClient::TcpBridgeClient(uint32_t grpcUserPort, LogFn log, concurrency::WorkerPool& pool, Pinger& pinger,
                                 const BridgeSettings& settings, MemoryBudget* budget)
    : grpcUserPort_(grpcUserPort),
      log_(std::move(log)),
      pool_(pool),
      pinger_(pinger),
      frameWait_(settings.frameWait),
      firstFrameWait_(settings.firstFrameWait),
      budget_(budget),
      uemInProcessEnvironment_(settings.uemInProcessEnvironment),
      metrics_(settings.metrics),
      secret_(settings.secret) {}

TcpBridgeClient::~TcpBridgeClient() { closeGrpc(); }

json TcpBridgeClient::execute(const json& request) {
  const auto task = request.find("task");
  if (task == request.end() || !task->is_string())
    return answer(705, "Неизвестная задача Tcp Bridge: ключ \"task\" отсутствует или не является текстом");
  const auto& name = task->get_ref<const std::string&>();
  // The client's idempotency key goes with callMethod's gRPC call, so a retried sale runs once.
  // It becomes gRPC metadata, which gRPC refuses by ending the process unless it is printable
  // ASCII: so it is checked here, and a bad key costs the one task, not the service.
  const auto key = request.find("idempotencyKey");
  idempotencyKey_.clear();
  if (key != request.end()) {
    if (!key->is_string() || !idempotency::IsValidKey(key->get_ref<const std::string&>()))
      return answer(705, "Неверная задача Tcp Bridge: ключ \"idempotencyKey\" — это 1–128 печатных символов ASCII "
                         "(0x21–0x7E), например UUID");
    if (name != "callMethod")
      return answer(705, "Неверная задача Tcp Bridge: ключ \"idempotencyKey\" принимается только с задачей callMethod");
    idempotencyKey_ = key->get<std::string>();
  }
  for (const auto& [taskName, handler] : kTasks)
    if (name == taskName) return handler(*this, request);
  return answer(705, "Неизвестная задача Tcp Bridge: " + name);
}

json TcpBridgeClient::connect(const std::string& instanceName, const std::string& uemFile) {
  // First of all, even when the connection turns out to be there already.
  if (uemInProcessEnvironment_) (void)logger::SetEnv("ZDM10_UEM_FILE", uemFile);
  if (grpcConn_ || grpcClosed_) {
    if (grpcConn_ && grpcConn_->GetState(false) == GRPC_CHANNEL_READY) return answer(0, "Соединение уже установлено");
    closeGrpc();
  }

  // A subchannel pool of its own: channels with equal arguments would otherwise share one TCP
  // connection, and with it one session at the service.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  grpcConn_ = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", grpcUserPort_), grpc::InsecureChannelCredentials(),
                                        args);
  if (!grpcConn_) return answer(701, fmt::format("cannot create a gRPC connection to 127.0.0.1:{}", grpcUserPort_));
  grpcClient_ = vexo::VexoService::NewStub(grpcConn_);

  registerContext_ = std::make_unique<grpc::ClientContext>();
  registerContext_->AddMetadata("bridge-type", "2");
  {
    std::lock_guard lock(cancelMu_);
    registering_ = registerContext_.get();
    if (cancelled_) registering_->TryCancel();
  }
  registerStream_ = grpcClient_->VexoServiceRegister(registerContext_.get());
  if (!registerStream_) {
    closeGrpc(KeepClosed::Yes);
    return answer(702, "cannot open the registration stream");
  }
  auto ack = waitForResponseWithTimeout(kRegistrationTimeout);
  if (!ack) {
    closeGrpc(KeepClosed::Yes);
    return answer(702, ack.error().text());
  }

  vexo::LibraryInfo info;
  info.set_id(instanceName);
  vexo::Result created;  // its code is the driver's business, not the bridge's
  if (!uemInProcessEnvironment_) uemFile_ = uemFile;
  auto st = call(&vexo::VexoService::Stub::Create, info, &created);
  uemFile_.reset();
  if (!st.ok()) return answer(704, grpc_serving::StatusText(st));
  return answer(0, kNoErrors);
}

vexo10::Expected<vexo::Result> TcpBridgeClient::waitForResponseWithTimeout(std::chrono::milliseconds timeout) {
  // The reader, on a pool thread, hands over through a one-place slot and never blocks on it;
  // closeGrpc waits for it.
  auto message = std::make_shared<vexo::Result>();
  auto slot = std::make_shared<std::promise<bool>>();
  auto received = slot->get_future().share();
  auto reading = pool_.Run([stream = registerStream_.get(), message, slot] { slot->set_value(stream->Read(message.get())); });
  if (!reading) return std::unexpected(reading.error());
  registerRead_ = received;

  if (received.wait_for(timeout) == std::future_status::timeout) {
    registerStream_->WritesDone();
    return vexo10::fail("Истек таймаут ожидания регистрации");
  }
  if (received.get()) return *message;
  const grpc::Status status = registerStream_->Finish();
  registerFinished_ = true;
  if (status.ok()) return vexo10::fail("Не удалось выполнить регистрацию, сервер недоступен ");
  return vexo10::fail("Ошибка при выполнении регистрации: " + grpc_serving::StatusText(status));
}

json TcpBridgeClient::state() {
  if (!grpcClient_ && !grpcClosed_) return answer(701, kNotConnected);
  vexo::SessionInfo info;
  if (auto st = call(&vexo::VexoService::Stub::VexoServiceState, google::protobuf::Empty(), &info); !st.ok())
    return answer(701, grpc_serving::StatusText(st));
  const auto& start = info.start();
  json out = answer(0, kNoErrors);
  out["state"] = json{
      {"arch", info.arch()},
      {"start", fmt::format("{:02d}.{:02d}.{:04d} {}:{:02d}:{:02d}", start.day(), start.month(), start.year(),
                            start.hour(), start.minute(), start.second())},
      {"driverVersion", info.driver_version()},
      {"serialNumber", info.serial_number()},
      {"vatin", info.vatin()},
      {"serviceVersion", info.service_version()},
      {"isSuccessfully", boolText(info.is_successfully())},
      {"isVexoCreated", boolText(info.is_vexo_created())},
      {"isVexoConnected", boolText(info.is_vexo_connected())},
  };
  return out;
}

json TcpBridgeClient::callMethod(const std::string& text) {
  if (!grpcClient_ && !grpcClosed_) return answer(706, kNotConnected);
  vexo::StringIn in;
  in.set_string_value(text);
  vexo::StringOut out;
  if (auto st = call(&vexo::VexoService::Stub::VexoCallMethod, in, &out); !st.ok())
    return answer(st.error_code() == grpc::StatusCode::NOT_FOUND ? 706 : 705, grpc_serving::StatusText(st));
  auto decoded = DecodeObject(out.string_value());
  if (!decoded) return answer(705, decoded.error().text());
  json result = answer(0, kNoErrors);
  result["json"] = std::move(*decoded);
  return result;
}

template <class Request, class Response>
grpc::Status TcpBridgeClient::call(grpc::Status (vexo::VexoService::Stub::*rpc)(grpc::ClientContext*, const Request&,
                                                                                   Response*),
                                   const Request& request, Response* response) {
  // A call on a connection closed after a failed registration fails as gRPC fails it.
  if (grpcClosed_) return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
  grpc::ClientContext context;  // no deadline: a driver call may take as long as it takes
  if (!idempotencyKey_.empty()) context.AddMetadata("idempotency-key", idempotencyKey_);
  if (uemFile_) {
    context.AddMetadata(std::string(vexo_manager::kUemFileMetadata), *uemFile_);
    if (secret_) context.AddMetadata(std::string(vexo_manager::kBridgeSecretMetadata), secret_->Text());
  }
  {
    std::lock_guard lock(cancelMu_);
    inFlight_ = &context;
    if (cancelled_) context.TryCancel();
  }
  grpc::Status status = (grpcClient_.get()->*rpc)(&context, request, response);
  std::lock_guard lock(cancelMu_);
  inFlight_ = nullptr;
  return status;
}

bool TcpBridgeClient::closeGrpc(KeepClosed keep) {
  const bool had = grpcConn_ || grpcClosed_;
  grpcClosed_ = had && keep == KeepClosed::Yes;
  if (!grpcConn_) return had;
  {
    std::lock_guard lock(cancelMu_);
    if (registering_) registering_->TryCancel();
    registering_ = nullptr;
  }
  if (registerRead_.valid()) registerRead_.wait();  // the reader is done with the stream
  registerRead_ = {};
  if (registerStream_ && !registerFinished_) (void)registerStream_->Finish();
  registerStream_.reset();
  registerContext_.reset();
  registerFinished_ = false;
  grpcClient_.reset();
  grpcConn_.reset();
  return true;
}

void TcpBridgeClient::Cancel() {
  std::lock_guard lock(cancelMu_);
  cancelled_ = true;
  if (inFlight_) inFlight_->TryCancel();
  if (registering_) registering_->TryCancel();
}

}  // namespace tcp_bridge
