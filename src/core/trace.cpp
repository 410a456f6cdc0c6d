// See trace.h. The buffer is a vector under a mutex of its own: at the
// door's rates (a few thousand events a second) the lock is uncontended
// enough, and the writer swaps the vector out instead of writing under it.
#include "core/trace.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace wm::trace {

namespace {

struct Event {
  int64_t at;
  uint64_t id;
  int64_t a, b, c;
  const char* what;
  const char* text;
  const char* thread;
  int threadNo;
  char detail[41];
};

struct Tracer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::FILE* out = nullptr;
  int64_t origin = 0;
  bool stopping = false;
  std::thread writer, ticker;
  std::atomic<int> threads{0};
};

Tracer& tracer() {
  static Tracer* t = new Tracer();  // never destroyed: threads may trace until the very end
  return *t;
}

thread_local const char* tThreadName = nullptr;
thread_local int tThreadNo = 0;

void writeOut(std::vector<Event>& batch, std::FILE* out, int64_t origin) {
  for (const Event& e : batch) {
    // Source files by their place in the tree, not on the build machine.
    const char* text = e.text ? e.text : "";
    if (const char* src = std::strstr(text, "/src/")) text = src + 1;
    std::fprintf(out, "%lld\t%s#%d\t%s\t%llu\t%lld\t%lld\t%lld\t%s\t%s\n", static_cast<long long>(e.at - origin),
                 e.thread ? e.thread : "t", e.threadNo, e.what, static_cast<unsigned long long>(e.id),
                 static_cast<long long>(e.a), static_cast<long long>(e.b), static_cast<long long>(e.c),
                 text, e.detail);
  }
  std::fflush(out);
  batch.clear();
}

}  // namespace

void nameThread(const char* name) { tThreadName = name; }

void event(const char* what, uint64_t id, int64_t a, int64_t b, int64_t c, const char* text,
           std::string_view detail) {
  if (!on()) return;
  Tracer& t = tracer();
  if (tThreadNo == 0) tThreadNo = t.threads.fetch_add(1) + 1;
  Event e{nowMicros(), id, a, b, c, what, text, tThreadName, tThreadNo, {}};
  const size_t n = std::min(detail.size(), sizeof(e.detail) - 1);
  if (n) std::memcpy(e.detail, detail.data(), n);  // an empty view may hold no pointer
  e.detail[n] = '\0';
  std::lock_guard<std::mutex> g(t.mu);
  t.events.push_back(e);
}

bool startFromEnvironment() {
  const char* path = std::getenv("WICKMERE_TRACE");
  if (!path || !*path || on()) return on();
  Tracer& t = tracer();
  t.out = std::fopen(path, "w");
  if (!t.out) return false;
  t.origin = nowMicros();
  std::fprintf(t.out, "# us\tthread\tevent\tid\ta\tb\tc\ttext\tdetail\n");
  detail::gOn.store(true);
  t.writer = std::thread([&t] {
    std::vector<Event> batch;
    std::unique_lock<std::mutex> g(t.mu);
    while (!t.stopping) {
      t.cv.wait_for(g, std::chrono::milliseconds(100), [&t] { return t.stopping; });
      batch.swap(t.events);
      g.unlock();
      writeOut(batch, t.out, t.origin);
      g.lock();
    }
    batch.swap(t.events);
    g.unlock();
    writeOut(batch, t.out, t.origin);
  });
  t.ticker = std::thread([] {
    nameThread("tick");
    for (;;) {
      const int64_t before = nowMicros();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int64_t late = nowMicros() - before - 1000;
      if (!on()) return;
      if (late >= 5000) event("late", 0, late);
    }
  });
  return true;
}

void stop() {
  if (!on()) return;
  Tracer& t = tracer();
  detail::gOn.store(false);
  {
    std::lock_guard<std::mutex> g(t.mu);
    t.stopping = true;
  }
  t.cv.notify_all();
  if (t.writer.joinable()) t.writer.join();
  if (t.ticker.joinable()) t.ticker.join();
  std::fclose(t.out);
  t.out = nullptr;
}

}  // namespace wm::trace
