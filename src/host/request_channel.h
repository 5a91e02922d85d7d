// The two halves of a host call to a worker, shared by every host object.
//
// `RequestChannel`: the sending end of a worker's request channel behind a
// mutex with a poisoned flag. The mutex is held for the send alone. A send
// fails with "Worker error: request mutex poisoned" when the mutex is
// poisoned, or with the object's own has-stopped text when the worker is
// gone; the request is then released after the unlock (releasing it may
// call back into the host).
//
// `RequestCall`: one request and the one-shot channel of its reply, as an
// operation that is polled (or waited for). Nothing is sent until the first
// Poll or Wait; the result is the worker's reply or a transport failure
// text: the send's failure, or the object's dropped-reply text when the
// worker ended without answering. Dropping the call after the send does not
// withdraw the request: the worker still serves it and its reply is
// discarded.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "host/channel.h"
#include "host/poison_mutex.h"

namespace vesk::host {

inline constexpr std::string_view kRequestMutexPoisoned = "Worker error: request mutex poisoned";

template <typename Request>
class RequestChannel {
 public:
  // `stopped_text` must outlive the channel (a string literal).
  RequestChannel(Sender<Request> sender, std::string_view stopped_text)
      : sender_(std::move(sender)), stopped_text_(stopped_text) {}

  // Queues `request`, or returns the failure text (the request released).
  std::expected<void, std::string_view> Send(Request request) {
    std::optional<Request> unsent;  // released after the unlock
    std::string_view failure;
    {
      auto guard = sender_.Lock();
      if (guard.poisoned()) {
        unsent.emplace(std::move(request));
        failure = kRequestMutexPoisoned;
      } else if (std::optional<Request> back = guard->Send(std::move(request))) {
        unsent.emplace(std::move(*back));
        failure = stopped_text_;
      }
    }
    if (unsent) return std::unexpected(failure);
    return {};
  }

 private:
  PoisonMutex<Sender<Request>> sender_;
  std::string_view stopped_text_;
};

// `Target` offers `std::expected<void, std::string_view> Send(Request)`.
template <typename Target, typename Request, typename Reply>
class RequestCall {
 public:
  using Result = std::expected<Reply, std::string_view>;

  // `reply` is the receiving end of the one-shot channel whose sending end
  // travels in `request`. `dropped_text` must outlive the call.
  RequestCall(std::shared_ptr<Target> target, Request request, OneshotReceiver<Reply> reply,
              std::string_view dropped_text)
      : target_(std::move(target)),
        request_(std::move(request)),
        reply_(std::move(reply)),
        dropped_text_(dropped_text) {}

  // The result once it is there. While waiting, nullopt; `wake` is then
  // called (on the worker's thread) when the worker answers or drops the
  // request. The target is released with the result; a call polled after
  // its result was taken answers with the dropped-reply text.
  std::optional<Result> Poll(WakeFn wake) {
    if (request_) {
      if (auto sent = Start(); !sent) return Result(std::unexpected(sent.error()));
    }
    if (!reply_) return Result(std::unexpected(dropped_text_));
    std::optional<std::optional<Reply>> answer = reply_->Poll(std::move(wake));
    if (!answer) return std::nullopt;
    return Finish(std::move(*answer));
  }

  // Blocks the calling thread until the result.
  Result Wait() {
    if (request_) {
      if (auto sent = Start(); !sent) return std::unexpected(sent.error());
    }
    if (!reply_) return std::unexpected(dropped_text_);
    return Finish(reply_->Wait());
  }

 private:
  std::expected<void, std::string_view> Start() {
    Request request = std::move(*request_);
    request_.reset();
    auto sent = target_->Send(std::move(request));
    if (!sent) {
      reply_.reset();
      target_.reset();
    }
    return sent;
  }

  Result Finish(std::optional<Reply> answer) {
    reply_.reset();
    target_.reset();
    if (!answer) return std::unexpected(dropped_text_);
    return std::move(*answer);
  }

  std::shared_ptr<Target> target_;
  std::optional<Request> request_;  // until sent
  std::optional<OneshotReceiver<Reply>> reply_;
  std::string_view dropped_text_;
};

}  // namespace vesk::host
