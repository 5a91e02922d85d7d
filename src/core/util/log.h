// The logging seam: core code emits structured events through `Emit`; the
// process-wide sink decides what happens to them. The default sink discards
// every event. The host layer's logger set-up installs a formatting sink;
// tests install a `CapturingSink`.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::log {

enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// One named field of an event; the value is already rendered as text.
struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;  // module path, e.g. "vesk::agent::agent_loop"
  std::string message;
  std::vector<Field> fields;
};

// Receives events from any thread. Implementations must be thread-safe and
// must never throw; they may let the thread's exit pass (a write to a stream
// is a cancellation point), releasing what they hold on the way.
class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap pre-check so callers can skip building fields; default: true.
  virtual bool Enabled(Level level, std::string_view target) const;
  virtual void Write(const Event& event) = 0;
};

// Replaces the process-wide sink (nullptr restores the discarding default).
// Returns the previous sink.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> CurrentSink();

// Emits one event to the current sink. Never throws; when the system ends
// the thread inside the sink (pthread_exit, or a cancellation acting on its
// write), that unwinding passes on.
void Emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

// A sink that keeps every event in memory, for tests.
class CapturingSink : public Sink {
 public:
  void Write(const Event& event) override;
  std::vector<Event> Events() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Installs a capturing sink for the lifetime of the object and restores the
// previous sink afterwards.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace vesk::log
