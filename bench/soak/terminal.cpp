// The watching roles: a goods-information terminal bound to one register with all nine
// subscriptions, and a monitor with a health Watch of each register. Both only report what they
// receive; the parent compares it with what the registers did.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "api/grpc/health/v1/health.grpc.pb.h"
#include "api/grpc/lorq/lorq.grpc.pb.h"
#include "bench/soak/roles.h"
#include "bench/soak/wire.h"

namespace soak {

namespace {

using LorqStub = dkkt_tspiot::TSPIOTService::Stub;
using google::protobuf::Empty;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

std::shared_ptr<grpc::Channel> channelTo(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials(), args);
}

// One server stream read on a thread of its own, each message handed on as it comes. A stream
// that ends before it is cancelled is reported.
template <class M>
class Stream {
 public:
  using Open = std::function<std::unique_ptr<grpc::ClientReader<M>>(grpc::ClientContext*)>;
  using OnMessage = std::function<void(const M&)>;

  // Calls `open` at once, on the caller's thread, so the stream is already started when the
  // reading thread begins. The thread starts in the body, after all the members it uses have been
  // initialised.
  Stream(std::string name, const Open& open, OnMessage onMessage)
      : name_(std::move(name)), reader_(open(&context_)), onMessage_(std::move(onMessage)) {
    thread_ = std::thread([this] { read(); });
  }
  // Blocks until the reading thread has left `read()`, so `onMessage` may still run during
  // destruction and whatever it captures must outlive this object.
  ~Stream() {
    // Set before the cancel: `read()` looks at the flag after `Finish()`, and in the other order
    // it could report a deliberate cancel as a problem.
    cancelled_ = true;
    context_.TryCancel();
    thread_.join();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

 private:
  void read() {
    M message;
    while (reader_->Read(&message)) onMessage_(message);
    // `Read()` returns false both at a normal end and on failure; `Finish()` tells which. Either
    // is reported unless cancelled, so a server closing the stream with OK shows up as code 0.
    const auto status = reader_->Finish();
    if (!cancelled_) emitProblem(fmt::format("{} ended: {} {}", name_, static_cast<int>(status.error_code()), status.error_message()));
  }

  const std::string name_;
  // Declared before `reader_`, which is opened with its address: the context has to exist first
  // and be destroyed last.
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<M>> reader_;
  OnMessage onMessage_;
  std::atomic<bool> cancelled_ = false;
  std::thread thread_;
};

void received(const char* kind, const std::string& id) { emit({{"k", report::kReceived}, {"ev", kind}, {"id", id}}); }

// The marking code a check's JSON result names.
std::string imcOf(const dkkt_tspiot::ImcData& data) {
  // With exceptions off, malformed JSON parses to a discarded value, which is no object, so the id
  // becomes empty instead of an exception ending the reading thread.
  const auto json = Json::parse(data.json_data(), nullptr, false);
  return json.is_object() ? json.value("imc", "") : "";
}

// Joins the codes in receipt order: codes A and B give "A,B", and a receipt without marked goods
// gives an empty id.
std::string codesOf(const dkkt_tspiot::ReceiptImcData& receipt) {
  std::vector<std::string> codes;
  for (const auto& imc : receipt.imc()) codes.push_back(imc.cis());
  return fmt::format("{}", fmt::join(codes, ","));
}

// Two kinds of thread meet here: each stream's thread reports its own messages, while `run()`
// makes all the unary calls. Only `asked_` passes between them.
class TerminalRole {
 public:
  TerminalRole(int port, std::string serial) : channel_(channelTo(port)), stub_(dkkt_tspiot::TSPIOTService::NewStub(channel_)), serial_(std::move(serial)) {}

  // Returns 1 when the register could not be bound, with neither a ready nor a done report, and 0
  // after a commanded stop.
  int run() {
    if (!bind()) return 1;
    subscribe();
    emit({{"k", report::kReady}});
    for (;;) {
      // A timeout gives an empty optional, which equals neither word, so the body runs about once
      // a second; any other command just brings the next pass forward.
      const auto command = commands_.next(std::chrono::seconds(1));
      if (command == "stop" || command == "exit") break;
      grantIfAsked();
      // A call now and then moves the binding to the register's new session, should its
      // point-of-sale client have come back on a new connection.
      dkkt_tspiot::EcrInfo info;
      (void)call(&LorqStub::GetEcrInfo, Empty(), &info);
    }
    // Cancels and joins every stream, so no received event can follow the done report.
    streams_.clear();
    emit({{"k", report::kDone}});
    return 0;
  }

 private:
  // Runs one unary call of the stub, given as a member pointer. Each call gets a fresh context,
  // since gRPC does not allow one to be reused, and gives up after 30 seconds.
  template <class Request, class Response>
  grpc::Status call(grpc::Status (LorqStub::*rpc)(grpc::ClientContext*, const Request&, Response*), const Request& request,
                    Response* response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return (stub_.get()->*rpc)(&context, request, response);
  }

  // Binds to the register once its point-of-sale client has it open.
  bool bind() {
    dkkt_tspiot::EcrInfo request;
    request.set_ecr_serial(serial_);
    grpc::Status status;
    // Any failed status is retried: 60 attempts with 500 ms pauses make 30 s of waiting, plus the
    // time the calls take. The problem report carries the last attempt's message.
    for (int attempt = 0; attempt < 60; ++attempt) {
      dkkt_tspiot::Error response;
      if ((status = call(&LorqStub::Connect, request, &response)).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    emitProblem(fmt::format("Connect {}: {}", serial_, status.error_message()));
    return false;
  }

  // `M` has to be named by the caller, because it cannot be deduced from a lambda passed as a
  // `std::function`.
  template <class M>
  void open(const char* name, std::unique_ptr<grpc::ClientReader<M>> (LorqStub::*rpc)(grpc::ClientContext*, const Empty&),
            std::function<void(const M&)> onMessage) {
    streams_.push_back(std::make_shared<Stream<M>>(
        name, [this, rpc](grpc::ClientContext* context) { return (stub_.get()->*rpc)(context, Empty()); },
        std::move(onMessage)));
  }

  void subscribe() {
    open<dkkt_tspiot::Error>("SubscribeToEcrErrors", &LorqStub::SubscribeToEcrErrors, [](const auto& error) {
      emit({{"k", report::kReceived}, {"ev", event::kError}, {"id", std::to_string(error.code())}, {"text", error.message()}});
    });
    open<Empty>("SubscribeToShiftOpeningEvents", &LorqStub::SubscribeToShiftOpeningEvents,
                [](const auto&) { received(event::kShiftOpened, ""); });
    open<Empty>("SubscribeToShiftClosingEvents", &LorqStub::SubscribeToShiftClosingEvents,
                [](const auto&) { received(event::kShiftClosed, ""); });
    open<Empty>("SubscribeToImcPermissionRequests", &LorqStub::SubscribeToImcPermissionRequests, [this](const auto&) {
      received(event::kPermission, "");
      // Only counted here; `run()` answers on its own thread, so this stream's reader is not held
      // up by a blocking call.
      ++asked_;
    });
    open<dkkt_tspiot::ImcData>("SubscribeToImcLocalMethodsEvents", &LorqStub::SubscribeToImcLocalMethodsEvents,
                               [](const auto& data) { received(event::kImcLocal, imcOf(data)); });
    open<dkkt_tspiot::ImcData>("SubscribeToImcOnlineMethodsEvents", &LorqStub::SubscribeToImcOnlineMethodsEvents,
                               [](const auto& data) { received(event::kImcOnline, imcOf(data)); });
    open<dkkt_tspiot::ReceiptImcData>("SubscribeToReceiptData", &LorqStub::SubscribeToReceiptData,
                                      [](const auto& receipt) { received(event::kReceipt, codesOf(receipt)); });
    open<dkkt_tspiot::CashierInfo>("SubscribeToCashierRegistrationEvents", &LorqStub::SubscribeToCashierRegistrationEvents,
                                   [](const auto& cashier) { received(event::kCashier, cashier.operator_name()); });
    open<dkkt_tspiot::IsmNoticeData>("SubscribeToIsmNoticeEvents", &LorqStub::SubscribeToIsmNoticeEvents,
                                     [](const auto&) { received(event::kIsmNotice, ""); });
  }

  // A register that asks for marking-code permission gets it, as a terminal with a working
  // link to the marking system gives it.
  void grantIfAsked() {
    // Reads and clears the count in one step, so a request arriving meanwhile stays for the next
    // pass. Three requests since the last pass get one permission.
    if (asked_.exchange(0) == 0) return;
    dkkt_tspiot::ImcPermission permission;
    permission.set_success(true);
    Empty out;
    if (auto st = call(&LorqStub::SetImcPermission, permission, &out); !st.ok())
      emitProblem("SetImcPermission: " + st.error_message());
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<LorqStub> stub_;
  const std::string serial_;
  Commands commands_;
  // Streams of different message types share one list: a `shared_ptr<void>` made from
  // `make_shared` still runs the destructor of the real type.
  std::vector<std::shared_ptr<void>> streams_;
  std::atomic<int> asked_ = 0;
};

}  // namespace

int runTerminal(int port, const std::string& serial) { return TerminalRole(port, serial).run(); }

int runWatcher(int port, const std::vector<std::string>& serials) {
  Commands commands;
  auto channel = channelTo(port);
  auto stub = Health::NewStub(channel);
  // Declared after the stub and channel, so the watches are destroyed first even on an early exit.
  std::vector<std::unique_ptr<Stream<HealthCheckResponse>>> watches;
  for (const auto& serial : serials) {
    HealthCheckRequest request;
    request.set_service("register/" + serial);
    // `stub` can be captured by reference because the opener runs only inside the constructor;
    // `serial` is copied, as the message callback lives on with the stream.
    watches.push_back(std::make_unique<Stream<HealthCheckResponse>>(
        "Watch register/" + serial,
        [&stub, request](grpc::ClientContext* context) { return stub->Watch(context, request); },
        [serial](const HealthCheckResponse& response) {
          emit({{"k", report::kHealth}, {"serial", serial}, {"status", HealthCheckResponse::ServingStatus_Name(response.status())}});
        }));
  }
  emit({{"k", report::kReady}});
  while (true) {
    const auto command = commands.next(std::chrono::seconds(1));
    if (command == "stop" || command == "exit") break;
  }
  watches.clear();
  emit({{"k", report::kDone}});
  return 0;
}

}  // namespace soak
