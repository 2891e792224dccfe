#pragma once
// A service whose RPCs are added at run time from a table and served on gRPC's completion-queue
// API by CompletionLoop: each method keeps one call object waiting for its next call; when a
// call arrives, a fresh object waits for the following one while this one is handled.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/concurrency/completion_loop.h"
#include "internal/metrics/metrics.h"

namespace grpc_serving {

// What a unary handler tells its call object beside its status, on the thread that runs both:
// a replayed answer is counted but kept out of the duration figures, which time driver calls.
class CallNote {
 public:
  static void MarkReplayed() { replayed_ = true; }
  static bool TakeReplayed() { return std::exchange(replayed_, false); }

 private:
  static inline thread_local bool replayed_ = false;
};

// Calls a member function when the operation it was handed to is over.
template <class Owner>
class Step final : public concurrency::QueueEvent {
 public:
  Step(Owner* owner, void (Owner::*member)(bool)) : owner_(owner), member_(member) {}
  void Proceed(bool ok) override { (owner_->*member_)(ok); }

 private:
  Owner* owner_;
  void (Owner::*member_)(bool);
};

class AsyncService : public grpc::Service {
 public:
  // Has every method wait for its first call on `queue`, which the server has just started.
  void AwaitCalls(grpc::ServerCompletionQueue& queue) {
    for (const auto& await : awaits_) await(queue);
  }
  // Once the server has shut down: waits until every call object is gone (their last events
  // need the loop running), after which nothing adds to the queue and it may be shut down.
  void WaitForCalls() {
    std::unique_lock lock(callsMu_);
    noCalls_.wait(lock, [&] { return calls_ == 0; });
  }
  // Call objects alive: one waiting per method, and one per call in progress.
  int LiveCalls() {
    std::lock_guard lock(callsMu_);
    return calls_;
  }
  int Methods() const { return static_cast<int>(awaits_.size()); }
  // Counts every call of every method into `metrics` from now; call before AwaitCalls.
  void CountCalls(metrics::Metrics& metrics) {
    figures_.clear();
    for (const auto& path : paths_) figures_.push_back(&metrics.ForRpc(path));
  }
  // The figures a call of the method counts into; null when calls are not counted.
  metrics::RpcFigures* Figures(int index) const {
    return static_cast<std::size_t>(index) < figures_.size() ? figures_[static_cast<std::size_t>(index)] : nullptr;
  }
  // Who may call: a refusal answers the call instead of its handler (none: everyone). Call
  // before AwaitCalls.
  using Gate = std::function<std::optional<grpc::Status>(const grpc::ServerContextBase&)>;
  void UseGate(Gate gate) { gate_ = std::move(gate); }
  std::optional<grpc::Status> Refused(const grpc::ServerContextBase& context) const {
    return gate_ ? gate_(context) : std::nullopt;
  }
  // Every call object counts itself in while it lives, through a LiveCall.
  void CallBegins() {
    std::lock_guard lock(callsMu_);
    ++calls_;
  }
  void CallEnds() {
    std::lock_guard lock(callsMu_);
    if (--calls_ == 0) noCalls_.notify_all();
  }

  // The handler of a unary method: plain blocking code, run on the loop's thread.
  template <class Request, class Response>
  using UnaryHandler = std::function<grpc::Status(grpc::ServerContext&, const Request&, Response&)>;

  // `watchCancel`: the handler may wait long for something other than the driver (a retry for
  // its first call), so gRPC is asked to report the client's cancel, which the handler then reads
  // with ServerContext::IsCancelled. It costs each call of the method one more queue event.
  template <class Request, class Response>
  void addUnary(const std::string& path, UnaryHandler<Request, Response> handler, bool watchCancel = false);
  // A bidirectional stream of raw messages; `await` puts up the object that waits for its next
  // call (given this service, the method's index and the queue).
  void addRawBidi(const std::string& path,
                  std::function<void(AsyncService&, int, grpc::ServerCompletionQueue&)> await) {
    const int index = addMethod(path, grpc::internal::RpcMethod::BIDI_STREAMING);
    MarkMethodRaw(index);
    awaits_.push_back([this, index, await = std::move(await)](grpc::ServerCompletionQueue& queue) {
      await(*this, index, queue);
    });
  }

  // What the call objects need of grpc::Service.
  template <class Request, class Writer>
  void requestUnary(int index, grpc::ServerContext* context, Request* request, Writer* writer,
                    grpc::ServerCompletionQueue& queue, concurrency::QueueEvent* started) {
    RequestAsyncUnary(index, context, request, writer, &queue, &queue, concurrency::Handed(started));
  }
  template <class Stream>
  void requestBidi(int index, grpc::ServerContext* context, Stream* stream, grpc::ServerCompletionQueue& queue,
                   concurrency::QueueEvent* started) {
    RequestAsyncBidiStreaming(index, context, stream, &queue, &queue, concurrency::Handed(started));
  }

 private:
  int addMethod(const std::string& path, grpc::internal::RpcMethod::RpcType type) {
    const char* name = paths_.emplace_back(path).c_str();  // gRPC keeps the pointer
    AddMethod(new grpc::internal::RpcServiceMethod(name, type, nullptr));
    const int index = static_cast<int>(paths_.size()) - 1;
    MarkMethodAsync(index);
    return index;
  }

  std::deque<std::string> paths_;
  std::vector<metrics::RpcFigures*> figures_;  // by method index, once CountCalls was called
  Gate gate_;
  std::vector<std::function<void(grpc::ServerCompletionQueue&)>> awaits_;
  std::mutex callsMu_;
  std::condition_variable noCalls_;
  int calls_ = 0;
};

// A call object's place in its service's count. Its first member, so that it is destroyed
// last: the count drops only once the object's context and alarm are gone, after which the
// queue may be shut down.
class LiveCall {
 public:
  explicit LiveCall(AsyncService& service) : service_(service) { service_.CallBegins(); }
  ~LiveCall() { service_.CallEnds(); }
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;

 private:
  AsyncService& service_;
};

// One call of a unary method, from its arrival to its answer.
template <class Request, class Response>
class UnaryCall final : public concurrency::QueueEvent {
 public:
  using Handler = AsyncService::UnaryHandler<Request, Response>;

  static void Await(AsyncService& service, int index, std::shared_ptr<const Handler> handler,
                    grpc::ServerCompletionQueue& queue, bool watchCancel) {
    auto* call = new UnaryCall(service, index, std::move(handler), queue, watchCancel);
    std::lock_guard lock(call->mu_);
    if (watchCancel) call->context_.AsyncNotifyWhenDone(concurrency::Handed(&call->doneStep_));
    service.requestUnary(index, &call->context_, &call->request_, &call->writer_, queue, call);
  }

  void Proceed(bool ok) override {
    {
      std::lock_guard lock(mu_);
      if (ok && !answered_) {
        Await(service_, index_, handler_, queue_, watchCancel_);
        answered_ = true;
        const auto arrived = std::chrono::steady_clock::now();
        const auto refused = service_.Refused(context_);
        const grpc::Status status = refused ? *refused : (*handler_)(context_, request_, response_);
        if (auto* figures = service_.Figures(index_))
          figures->Done(status.error_code(), CallNote::TakeReplayed()
                                                 ? std::nullopt
                                                 : std::optional(std::chrono::steady_clock::now() - arrived));
        writer_.Finish(response_, status, concurrency::Handed(this));  // the response goes out only with an OK status
        return;
      }
      // The server stops before a call came (gRPC then reports nothing more of it), or the
      // answer is out; a watched call also waits for gRPC's report that it is done.
      finished_ = true;
      if (answered_ && watchCancel_ && !doneReported_) return;
    }
    delete this;
  }

 private:
  UnaryCall(AsyncService& service, int index, std::shared_ptr<const Handler> handler, grpc::ServerCompletionQueue& queue,
            bool watchCancel)
      : live_(service), service_(service), index_(index), handler_(std::move(handler)), queue_(queue),
        watchCancel_(watchCancel) {}

  void onDone(bool) {
    {
      std::lock_guard lock(mu_);
      doneReported_ = true;
      if (!finished_) return;
    }
    delete this;
  }

  LiveCall live_;
  AsyncService& service_;
  const int index_;
  const std::shared_ptr<const Handler> handler_;
  grpc::ServerCompletionQueue& queue_;
  grpc::ServerContext context_;
  Request request_;
  Response response_;
  grpc::ServerAsyncResponseWriter<Response> writer_{&context_};
  // Held whenever the call is touched: the answer's event may come back on another thread
  // while Finish is still returning.
  std::mutex mu_;
  bool answered_ = false;
  const bool watchCancel_;
  Step<UnaryCall> doneStep_{this, &UnaryCall::onDone};
  bool finished_ = false;       // the answer is out, or no call came
  bool doneReported_ = false;   // gRPC's report that the call is over (watched calls only)
};

template <class Request, class Response>
void AsyncService::addUnary(const std::string& path, UnaryHandler<Request, Response> handler, bool watchCancel) {
  const int index = addMethod(path, grpc::internal::RpcMethod::NORMAL_RPC);
  auto shared = std::make_shared<const UnaryHandler<Request, Response>>(std::move(handler));
  awaits_.push_back([this, index, shared, watchCancel](grpc::ServerCompletionQueue& queue) {
    UnaryCall<Request, Response>::Await(*this, index, shared, queue, watchCancel);
  });
}

}  // namespace grpc_serving
