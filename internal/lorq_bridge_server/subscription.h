#pragma once
// One terminal subscription: a synchronous server-streaming call and the shared handle through
// which the session's relay sends on it.
//
// Threads. An open subscription holds one of gRPC's synchronous threads for as long as it is
// open. That is accepted: a terminal opens nine, and terminals are few. The handler thread owns
// the call: it alone writes to it, and its return finishes the call.
//
// Ownership. The handle (Subscription) is shared by the handler, the session's stream field and
// any sender; it outlives the call, and once the call has ended every Send fails at once without
// touching the writer or the context.
//
// Sending. Send leaves its message in the handle and waits; the handler thread writes it and
// reports the result. A synchronous handler is not told of a cancel, so it wakes at least every
// kCancelPoll to ask. A Send that times out cancels the call, which makes a blocked Write return
// false; the handler does not return (so the call and its context stay) before it is done.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/vexo_manager/event_stream.h"

namespace lorq_bridge_server {

// How long a cancelled call may stay unnoticed by its handler thread.
inline constexpr std::chrono::milliseconds kCancelPoll{200};

// The status a call ends with once its context is over: the terminal cancelled it or dropped
// the connection, the server stopped, or its deadline passed.
template <class Context>
grpc::Status ContextError(const Context& context) {
  if (context.deadline() <= std::chrono::system_clock::now())
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"};
  return {grpc::StatusCode::CANCELLED, "context canceled"};
}

template <class M>
class Subscription final : public vexo_manager::EventStream<M> {
 public:
  // Made on the handler thread of an established subscription. A Send that cannot hand its
  // message to the transport within sendTimeout fails and ends the subscription: a terminal that
  // stops reading must not hold up the point-of-sale client, whose session lock the relay runs
  // under; cancelCall (the context's TryCancel) then ends the call. onEnd runs once, on the
  // handler thread, before the call finishes.
  Subscription(std::chrono::milliseconds sendTimeout, std::function<void()> cancelCall, std::function<void()> onEnd)
      : sendTimeout_(sendTimeout), cancelCall_(std::move(cancelCall)), onEnd_(std::move(onEnd)) {}

  // For tests: runs on the thread of a Send that timed out, once it has let go of the stream and
  // before it cancels the call. Set it before the first Send.
  void AfterGiveUp(std::function<void()> hook) { afterGiveUp_ = std::move(hook); }

  // One send at a time; returns once the handler thread's write of the message is done.
  vexo10::Status Send(const M& message) override {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + sendTimeout_;
    if (!cv_.wait_until(lock, deadline, [&] { return ended_ || !sending_; })) return timedOut(lock, false);
    if (ended_) return ended();
    sending_ = true;
    buffer_ = message;  // the handler thread writes it; a copy, so a Send that gives up leaves nothing behind
    queued_ = true;
    cv_.notify_all();
    cv_.wait_until(lock, deadline, [&] { return ended_ || (!queued_ && !writing_); });
    const bool written = !queued_ && !writing_;
    if (!written && !ended_) return timedOut(lock, true);
    sending_ = false;
    cv_.notify_all();
    return written && writeOk_ ? vexo10::Status{} : ended();
  }

  // The handler thread's part: writes `first` (if any), then what Send leaves, until the call
  // ends (cancelled, a write failed, or a send timed out). Returns the call's final status.
  // Context and Writer are the call's grpc::ServerContext and grpc::ServerWriter<M>.
  template <class Context, class Writer>
  grpc::Status Serve(Context& context, Writer& writer, const M* first = nullptr) {
    if (first && !writer.Write(*first)) end();
    std::unique_lock lock(mu_);
    while (!ended_) {
      if (queued_) {
        writeQueued(lock, writer);
        continue;
      }
      lock.unlock();
      const bool cancelled = context.IsCancelled();
      lock.lock();
      if (cancelled) break;
      cv_.wait_for(lock, kCancelPoll, [&] { return ended_ || queued_; });
    }
    ended_ = true;
    cv_.notify_all();
    // A Send that timed out may be cancelling the call: the context lives until it is done.
    cv_.wait(lock, [&] { return holds_ == 0; });
    callLive_ = false;
    std::function<void()> onEnd;
    onEnd.swap(onEnd_);
    lock.unlock();
    if (onEnd) onEnd();
    return ContextError(context);
  }

 private:
  vexo10::Status ended() const { return vexo10::fail("rpc error: code = Canceled desc = subscription has ended"); }

  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  // Writes buffer_ with mu_ let go, so that a Send can time out and cancel meanwhile.
  template <class Writer>
  void writeQueued(std::unique_lock<std::mutex>& lock, Writer& writer) {
    queued_ = false;
    writing_ = true;
    lock.unlock();
    const bool ok = writer.Write(buffer_);
    lock.lock();
    writing_ = false;
    writeOk_ = ok;
    if (!ok) ended_ = true;  // a failed write means the call is over
    cv_.notify_all();
  }

  // The terminal has not taken a message in time: end the subscription so every later send
  // fails at once and the terminal sees its call end. Called with mu_ held (and lets it go);
  // ownsStream when this Send had queued its message. The call is marked ended in the same
  // locked step that gives up the stream: a sender waiting for the stream must find it over,
  // never free while the handler may still be writing buffer_.
  vexo10::Status timedOut(std::unique_lock<std::mutex>& lock, bool ownsStream) {
    ended_ = true;
    if (ownsStream) sending_ = false;
    const bool cancel = callLive_;
    if (cancel) ++holds_;  // the handler does not return, so the context stays, until the cancel is done
    lock.unlock();
    cv_.notify_all();
    if (afterGiveUp_) afterGiveUp_();
    if (cancel) {
      cancelCall_();
      lock.lock();
      --holds_;
      lock.unlock();
      cv_.notify_all();
    }
    return vexo10::fail(fmt::format("rpc error: code = DeadlineExceeded desc = the terminal took no message for {} ms",
                                    sendTimeout_.count()));
  }

  const std::chrono::milliseconds sendTimeout_;

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()> cancelCall_;
  std::function<void()> afterGiveUp_;
  bool callLive_ = true;  // false once the handler is returning: the call may not be cancelled
  std::function<void()> onEnd_;
  int holds_ = 0;          // timed-out Sends cancelling the call
  bool ended_ = false;     // no send may start any more; the handler is to return
  bool sending_ = false;   // a Send owns the stream
  bool queued_ = false;    // buffer_ waits for the handler thread
  bool writing_ = false;   // the handler thread is writing buffer_
  bool writeOk_ = false;   // how the last write went
  M buffer_;
};

}  // namespace lorq_bridge_server
