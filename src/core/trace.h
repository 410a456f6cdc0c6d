// A trace of where the door's time goes, for hunting stalls: off unless the
// process was started with WICKMERE_TRACE naming a file. Each event is a few
// numbers kept in memory and written out by a thread of its own every 100 ms,
// so the traced paths never wait for the file. Off, every hook is one relaxed
// load of a flag.
//
// One line per event, tab-separated:
//   microseconds since start, thread, event, id, then up to three figures
//   (microseconds unless the event says otherwise), then a short text.
// The events and what their figures are:
//   scan        batch id; lock wait, deciding under the lock, waiting for the commit
//   http        -; queued for a handler, in the handler, writing the answer; target
//   lock        -; waited, held, line; the file that took it, the mutex (waits or holds of 2 ms and more)
//   commit      batch id; members, writing and committing
//   logrestart  -; the writer's pass that starts the log over
//   checkpoint  -; frames in the log, frames copied, the pass; "synced" and the flush of the
//               file after it, when there was one
//   syncpass    -; the pass's time
//   late        -; how late the tracer's 1 ms tick woke (only 5 ms and more): the whole
//               process held up (CPU, memory, the kernel) rather than one path of it
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace wm::trace {

namespace detail {
inline std::atomic<bool> gOn{false};
}

inline bool on() { return detail::gOn.load(std::memory_order_relaxed); }

// Starts tracing into the file WICKMERE_TRACE names, when it names one.
// Answers whether tracing is on. Once per process, before the servers start.
bool startFromEnvironment();
// Writes what is buffered and stops; for the end of the process.
void stop();

inline int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// `what` and `text` must outlive the process's trace (string literals, file
// names from __builtin_FILE); `detail` is copied (its first 40 bytes).
void event(const char* what, uint64_t id, int64_t a, int64_t b = 0, int64_t c = 0, const char* text = nullptr,
           std::string_view detail = {});
// Names the calling thread in the trace ("committer", "checkpointer").
void nameThread(const char* name);

}  // namespace wm::trace
