// Why the service waits on gRPC with one thread of its own: the Beep median of bare servers
// built several ways, each in a process of its own, measured in alternating rounds by one
// client per server. Run by hand: build/grpc_models_bench
//   sync              the synchronous API alone (what a bare server is)
//   sync+other        the same, with a callback server in the same process
//   sync+stream       synchronous unary calls beside a callback stream in one service
//   callback          every call on the callback API, answered on the thread that read it
//   callback+pool     the callback API, answered from a thread of a pool (one thread switch)
//   async             the completion-queue API, one thread of the server's own answering
//   async+stream      the same beside a callback stream in one service
//   async2            the completion-queue API with two threads waiting on the queue
//   async2+refl       the same with the (synchronous) reflection service in the server
//   async+refl        one waiting thread, with the reflection service in the server
//   async+other       one waiting thread, and a second server with a waiting thread of its own
//   async+sync        one waiting thread, and a second, synchronous server
//   async+hybrid      the same, with a queue in the second server that nobody waits on
//   sync+poller       a synchronous server whose queue one thread waits on without work
// gRPC (epoll1) lets any thread waiting on any queue poll every socket of the process and hands
// that role over at a thread switch each time the poller leaves to run an event; gRPC's
// callback API has two waiting threads of its own. Only one waiting thread in the process,
// answering where it took the call, beats the bare synchronous server; a synchronous server
// beside a queue gets queues that do not poll (async+refl, async+hybrid) and costs nothing.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/vexo_bridge_server/pos_client.h"
#include "internal/concurrency/worker_pool.h"
#include "tests/child_process.h"

namespace {

using Empty = google::protobuf::Empty;

class Sync final : public vexo::VexoService::Service {
  grpc::Status Beep(grpc::ServerContext*, const Empty*, vexo::Result* r) override {
    r->set_result(0);
    return grpc::Status::OK;
  }
};

class SyncBesideStream final
    : public vexo::VexoService::WithRawCallbackMethod_VexoServiceRegister<vexo::VexoService::Service> {
  grpc::Status Beep(grpc::ServerContext*, const Empty*, vexo::Result* r) override {
    r->set_result(0);
    return grpc::Status::OK;
  }
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* VexoServiceRegister(grpc::CallbackServerContext*) override {
    return nullptr;  // never called here
  }
};

class Callback final : public vexo::VexoService::CallbackService {
 public:
  explicit Callback(concurrency::WorkerPool* pool) : pool_(pool) {}
  grpc::ServerUnaryReactor* Beep(grpc::CallbackServerContext* context, const Empty*, vexo::Result* r) override {
    auto* reactor = context->DefaultReactor();
    auto answer = [r, reactor] {
      r->set_result(0);
      reactor->Finish(grpc::Status::OK);
    };
    if (pool_ != nullptr)
      pool_->Run(answer);
    else
      answer();
    return reactor;
  }

 private:
  concurrency::WorkerPool* pool_;
};

using AsyncBeep = vexo::VexoService::WithAsyncMethod_Beep<vexo::VexoService::Service>;
using AsyncBeepBesideStream = vexo::VexoService::WithAsyncMethod_Beep<
    vexo::VexoService::WithRawCallbackMethod_VexoServiceRegister<vexo::VexoService::Service>>;

// Beep on the completion-queue API: one thread takes the server's events and answers at once.
template <class Service>
int serveAsync(int threads = 1, bool reflection = false, bool other = false, bool syncOther = false, bool hybrid = false) {
  struct Call {
    grpc::ServerContext context;
    Empty request;
    grpc::ServerAsyncResponseWriter<vexo::Result> responder{&context};
    bool answered = false;
  };
  Service service;
  int port = 0;
  if (reflection) grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto queue = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  auto await = [&] {
    auto* call = new Call;
    service.RequestBeep(&call->context, &call->request, &call->responder, queue.get(), queue.get(), call);
  };
  await();
  std::printf("port %d\n", port);
  std::fflush(stdout);
  // A second server with a queue and thread of its own, idle.
  AsyncBeep otherService;
  std::unique_ptr<grpc::Server> otherServer;
  std::unique_ptr<grpc::ServerCompletionQueue> otherQueue;
  std::thread otherThread;
  Sync syncService;
  if (syncOther) {
    grpc::ServerBuilder b;
    int unused = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &unused);
    b.RegisterService(&syncService);
    if (hybrid) otherQueue = b.AddCompletionQueue();  // never waited on
    otherServer = b.BuildAndStart();
  }
  if (other) {
    grpc::ServerBuilder b;
    int unused = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &unused);
    b.RegisterService(&otherService);
    otherQueue = b.AddCompletionQueue();
    otherServer = b.BuildAndStart();
    otherThread = std::thread([&] {
      void* t;
      bool k;
      while (otherQueue->Next(&t, &k)) {
      }
    });
  }
  auto loop = [&] {
    void* tag = nullptr;
    bool ok = false;
    while (queue->Next(&tag, &ok)) {  // until the benchmark kills this process
      auto* call = static_cast<Call*>(tag);
      if (!ok || call->answered) {
        delete call;
        continue;
      }
      await();
      vexo::Result result;
      result.set_result(0);
      call->answered = true;
      call->responder.Finish(result, grpc::Status::OK, call);
    }
  };
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back(loop);
  loop();
  return 0;
}


// Beep on the synchronous API, while one thread of ours polls the network through an otherwise
// unused completion queue of the same server.
int serveSyncPolled() {
  Sync service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto queue = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  std::printf("port %d\n", port);
  std::fflush(stdout);
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) {
  }
  return 0;
}

int serve(const std::string& model) {
  if (model == "sync+poller") return serveSyncPolled();
  if (model == "async") return serveAsync<AsyncBeep>();
  if (model == "async+stream") return serveAsync<AsyncBeepBesideStream>();
  if (model == "async+refl") return serveAsync<AsyncBeep>(1, true);
  if (model == "async+other") return serveAsync<AsyncBeep>(1, false, true);
  if (model == "async+sync") return serveAsync<AsyncBeep>(1, false, false, true);
  if (model == "async+hybrid") return serveAsync<AsyncBeep>(1, false, false, true, true);
  if (model == "async2") return serveAsync<AsyncBeep>(2);
  if (model == "async2+refl") return serveAsync<AsyncBeep>(2, true);
  Sync sync;
  SyncBesideStream syncBesideStream;
  concurrency::WorkerPool pool;
  Callback callback(nullptr), callbackToPool(&pool);
  std::unique_ptr<grpc::Server> other;
  if (model == "sync+other") {
    grpc::ServerBuilder builder;
    int unused = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &unused);
    builder.RegisterService(&syncBesideStream);
    other = builder.BuildAndStart();
  }
  const std::map<std::string, grpc::Service*> services = {{"sync", &sync},
                                                         {"sync+other", &sync},
                                                         {"sync+stream", &syncBesideStream},
                                                         {"callback", &callback},
                                                         {"callback+pool", &callbackToPool}};
  grpc::Service* service = services.at(model);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service);
  auto server = builder.BuildAndStart();
  std::printf("port %d\n", port);
  std::fflush(stdout);
  server->Wait();  // until the benchmark kills this process
  return 0;
}

double median(vexo_bridge_server::testing::PosClient& client, int calls) {
  std::vector<double> us;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (client.method(&vexo::VexoService::Stub::Beep) != 0) std::exit(1);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(us.begin(), us.begin() + calls / 2, us.end());
  return us[static_cast<size_t>(calls / 2)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "serve") return serve(argv[2]);
  const std::vector<std::string> models = {"sync",     "sync+other",    "sync+stream", "callback",
                                           "callback+pool", "async", "async+stream", "async2", "async2+refl", "async+refl", "async+other", "async+sync", "async+hybrid", "sync+poller"};
  std::vector<std::unique_ptr<testing_support::ChildProcess>> servers;
  std::vector<std::unique_ptr<vexo_bridge_server::testing::PosClient>> clients;
  for (const auto& model : models) {
    servers.push_back(std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(), "serve", model}));
    if (!servers.back()->waitForOutput("port ", std::chrono::seconds(30))) return 1;
    clients.push_back(std::make_unique<vexo_bridge_server::testing::PosClient>(
        std::atoi(servers.back()->out().substr(5).c_str())));
    median(*clients.back(), 200);  // connected and warm
  }
  std::vector<double> sum(models.size());
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round)
    for (size_t i = 0; i < models.size(); ++i) sum[i] += median(*clients[i], 300) / kRounds;
  for (size_t i = 0; i < models.size(); ++i)
    std::printf("%-14s Beep median %6.1f us (%.2f of sync)\n", models[i].c_str(), sum[i], sum[i] / sum[0]);
}
