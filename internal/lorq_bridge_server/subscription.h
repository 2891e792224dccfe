#pragma once
// One terminal subscription: a callback-API server-streaming call and the shared handle through
// which the session's relay sends on it.
//
// Ownership. The reactor (SubscriptionReactor) belongs to gRPC and deletes itself in OnDone.
// The handle (Subscription) is shared by the reactor, the session's stream field and any
// sender; it outlives the reactor, and once the call has ended every Send fails at once
// without touching anything gRPC has released.
//
// Finishing. The call is finished exactly once, when it should end (the start checks refused
// it, or the context ended) and nobody holds it any more. Holders are the start work on the
// server's worker thread, a Send that is starting a write, and a Send that cancels the call;
// while one holds it Finish is not called, so the reactor and its context stay alive.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/vexo_manager/event_stream.h"

namespace lorq_bridge_server {

// The status a call ends with once its context is over: the terminal cancelled it or dropped
// the connection, the server stopped, or its deadline passed.
inline grpc::Status ContextError(const grpc::CallbackServerContext& context) {
  if (context.deadline() <= std::chrono::system_clock::now())
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"};
  return {grpc::StatusCode::CANCELLED, "context canceled"};
}

template <class M>
class Subscription final : public vexo_manager::EventStream<M> {
 public:
  // A Send that cannot hand its message to the transport within sendTimeout fails and ends
  // the subscription: a terminal that stops reading must not hold up the point-of-sale client,
  // whose session lock the relay runs under.
  explicit Subscription(std::chrono::milliseconds sendTimeout) : sendTimeout_(sendTimeout) {}

  // One send at a time; returns once gRPC reports the write done (OnWriteDone).
  vexo10::Status Send(const M& message) override {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + sendTimeout_;
    if (!cv_.wait_until(lock, deadline, [&] { return ended_ || (!sending_ && !writePending_); })) {
      lock.unlock();
      return timedOut();
    }
    if (ended_) return ended();
    sending_ = true;
    writePending_ = true;
    buffer_ = message;  // gRPC reads it until OnWriteDone; this object outlives the reactor
    ++holds_;           // no Finish before the write has been started
    auto* reactor = reactor_;
    lock.unlock();
    reactor->StartWrite(&buffer_);
    release();

    lock.lock();
    cv_.wait_until(lock, deadline, [&] { return ended_ || !writePending_; });
    sending_ = false;
    cv_.notify_all();
    if (!writePending_) return writeOk_ ? vexo10::Status{} : ended();
    if (ended_) return ended();
    lock.unlock();
    return timedOut();
  }

  // --- the reactor's side ---
  void attach(grpc::ServerWriteReactor<M>* reactor, grpc::CallbackServerContext* context) {
    std::lock_guard lock(mu_);
    reactor_ = reactor;
    context_ = context;
  }
  void onWriteDone(bool ok) {
    {
      std::lock_guard lock(mu_);
      writePending_ = false;
      writeOk_ = ok;
      if (!ok) ended_ = true;  // a failed write means the call is over
    }
    cv_.notify_all();
  }
  void onCancel(grpc::Status contextError) {
    endWith(std::move(contextError));
    hold();
    release();
  }
  void onDone() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      reactor_ = nullptr;
      context_ = nullptr;
    }
    cv_.notify_all();
  }

  // --- the start work's side ---
  // The call is to end with `status` (unless it already ends for another reason).
  void endWith(grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      if (!finishWanted_) {
        finishWanted_ = true;
        finishStatus_ = std::move(status);
      }
    }
    cv_.notify_all();
  }
  // The subscription is established; onEnd runs once when it ends, before the call finishes.
  // False when the call has already ended.
  bool markStarted(std::function<void()> onEnd) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    onEnd_ = std::move(onEnd);
    return true;
  }
  void hold() {
    std::lock_guard lock(mu_);
    ++holds_;
  }
  // Drops a hold; the last one finishes the call once it should end.
  void release() {
    std::function<void()> onEnd;
    grpc::ServerWriteReactor<M>* reactor = nullptr;
    grpc::Status status;
    {
      std::lock_guard lock(mu_);
      if (--holds_ > 0 || !finishWanted_ || finished_) return;
      finished_ = true;
      reactor = reactor_;
      status = finishStatus_;
      onEnd.swap(onEnd_);
    }
    if (onEnd) onEnd();
    reactor->Finish(std::move(status));
  }

 private:
  vexo10::Status ended() const { return vexo10::fail("rpc error: code = Canceled desc = subscription has ended"); }

  // The terminal has not taken a message in time: end the subscription so every later send
  // fails at once and the terminal sees its call end.
  vexo10::Status timedOut() {
    grpc::CallbackServerContext* context = nullptr;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      if (!finished_ && context_) {
        context = context_;
        ++holds_;  // keeps the context alive through TryCancel, which may run OnCancel inline
      }
    }
    cv_.notify_all();
    if (context) {
      context->TryCancel();
      release();
    }
    return vexo10::fail(fmt::format("rpc error: code = DeadlineExceeded desc = the terminal took no message for {} ms",
                                    sendTimeout_.count()));
  }

  const std::chrono::milliseconds sendTimeout_;

  std::mutex mu_;
  std::condition_variable cv_;
  grpc::ServerWriteReactor<M>* reactor_ = nullptr;  // null once gRPC is done with the call
  grpc::CallbackServerContext* context_ = nullptr;
  int holds_ = 1;              // the start work holds the call from the beginning
  bool ended_ = false;         // no send may start any more
  bool finishWanted_ = false;  // the call is to be finished with finishStatus_
  bool finished_ = false;      // Finish has been called
  grpc::Status finishStatus_;
  std::function<void()> onEnd_;
  bool sending_ = false;       // a Send owns the stream
  bool writePending_ = false;  // gRPC has buffer_ and has not reported the write done
  bool writeOk_ = false;
  M buffer_;
};

// The gRPC side of a subscription; it deletes itself when gRPC is done with the call.
template <class M>
class SubscriptionReactor final : public grpc::ServerWriteReactor<M> {
 public:
  SubscriptionReactor(grpc::CallbackServerContext* context, std::shared_ptr<Subscription<M>> subscription)
      : context_(context), subscription_(std::move(subscription)) {
    subscription_->attach(this, context);
  }
  void OnWriteDone(bool ok) override { subscription_->onWriteDone(ok); }
  void OnCancel() override { subscription_->onCancel(ContextError(*context_)); }
  void OnDone() override {
    subscription_->onDone();
    delete this;
  }

 private:
  grpc::CallbackServerContext* context_;
  std::shared_ptr<Subscription<M>> subscription_;
};

}  // namespace lorq_bridge_server
