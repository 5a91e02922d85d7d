#include "core/util/log.h"

#include "core/util/thread_exit.h"

namespace vesk::log {
namespace {

// Both are never destroyed: worker threads may still log while the process
// exits and runs the destructors of static objects.
std::mutex& SinkMutex() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

std::shared_ptr<Sink>& SinkSlot() {
  static std::shared_ptr<Sink>* const sink = new std::shared_ptr<Sink>;
  return *sink;
}

}  // namespace

bool Sink::Enabled(Level, std::string_view) const { return true; }

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  std::shared_ptr<Sink> previous = std::move(SinkSlot());
  SinkSlot() = std::move(sink);
  return previous;
}

std::shared_ptr<Sink> CurrentSink() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return SinkSlot();
}

void Emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  std::shared_ptr<Sink> sink = CurrentSink();
  if (!sink || !sink->Enabled(level, target)) return;
  try {
    sink->Write(Event{level, std::string(target), std::string(message),
                      std::move(fields)});
  } catch (...) {
    // Logging never fails the operation that emitted the event. A sink's
    // write is a cancellation point: the thread's exit passes.
    if (thread_exit_unwinding()) throw;
  }
}

void CapturingSink::Write(const Event& event) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(event);
}

std::vector<Event> CapturingSink::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

void CapturingSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CapturingSink>()), previous_(SetSink(sink_)) {}

ScopedCapture::~ScopedCapture() { SetSink(std::move(previous_)); }

}  // namespace vesk::log
