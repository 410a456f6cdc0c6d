// wickmere-backoffice-sim: reads its options, generates the operation, serves
// it until SIGINT or SIGTERM. Standard output carries exactly one line, the
// Operation Key, printed once the port is listening, so a script can read it
// and knows the service is up; everything else goes to standard error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "core/text.h"
#include "net/http_server.h"
#include "sim.h"

namespace {

// Printed to standard output for --help and to standard error after a usage error.
constexpr const char* kUsage =
    "usage: wickmere-backoffice-sim [--port N] [--bind ADDR] [--attendees N] [--gates \"A,B\"]\n"
    "                               [--seed S] [--date YYYY-MM-DD]\n"
    "  --port       TCP port (default 9090; 0 picks a free one)\n"
    "  --bind       address to listen on (default 127.0.0.1)\n"
    "  --attendees  number of attendees in the generated roster (default 200)\n"
    "  --gates      comma-separated gate names (default \"Main Gate,North Gate\")\n"
    "  --seed       make the generated names, codes and keys repeatable\n"
    "  --date       operation date (default today)\n";

// Exit status 2 marks a command-line mistake, set apart from status 1, which main returns when the
// port cannot be opened.
[[noreturn]] void usageError(const std::string& msg) {
  std::cerr << "wickmere-backoffice-sim: " << msg << "\n" << kUsage;
  std::exit(2);
}

// Accepts decimal digits only, with no sign or spaces. At most 18 digits keeps v*10 below the
// int64_t limit, so the loop cannot overflow. Example: "65536" with hi 65535 fails the range
// check, and out is left unchanged whenever false is returned.
bool parseInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Checks only the YYYY-MM-DD shape, digits and dashes in place; month and day ranges are not
// checked, so "9999-99-99" passes.
bool validDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  return true;
}

// Splits on every comma and trims each piece, so "A, B" gives "A" and "B"; an input with no comma
// yields one piece, and empty pieces are kept until the list passes through uniqueTrimmed.
std::vector<std::string> splitGates(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = s.find(',');
    out.push_back(wm::trimSpace(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return wm::uniqueTrimmed(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wm;
  sim::SimOptions opt;
  std::string bind = "127.0.0.1";
  int64_t port = 9090;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    std::string value;
    const size_t eq = arg.find('=');
    // The "--name=value" form splits at the first '='; any other argument takes the next one as
    // its value, even if that one starts with "--".
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      // A final option with nothing after it ends the program here, since usageError never
      // returns.
      usageError("missing value for " + arg);
    }
    if (arg == "--port") {
      if (!parseInt(value, 0, 65535, port)) usageError("--port must be 0 to 65535");
    } else if (arg == "--bind") {
      bind = trimSpace(value);
      if (bind.empty()) usageError("--bind must name an address");
    } else if (arg == "--attendees") {
      if (!parseInt(value, 0, 1000000, opt.attendees)) usageError("--attendees must be 0 to 1000000");
    } else if (arg == "--gates") {
      opt.gates = splitGates(value);
    } else if (arg == "--seed") {
      opt.seed = value;
    } else if (arg == "--date") {
      if (!validDate(value)) usageError("--date must be YYYY-MM-DD");
      opt.date = value;
    } else {
      usageError("unknown option " + arg);
    }
  }

  // Blocked before any thread starts, so only the sigwait below receives them.
  sigset_t stopSignals;
  // SIGINT and SIGTERM are blocked in this thread before the server creates its threads; new
  // threads inherit the mask, so the signals stay pending until sigwait collects them.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Ignoring SIGPIPE makes a write to a closed client socket fail with an error instead of
  // terminating the process.
  signal(SIGPIPE, SIG_IGN);

  // The whole operation, roster and keys included, is generated before listening, so the key
  // printed later is already final.
  sim::BackOffice office(sim::generateOperation(opt));
  Router routes;
  office.addRoutes(routes);
  ServerLimits limits;
  // The default body limit is raised because a snapshot sync carries the whole roster.
  limits.bodyBytes = static_cast<uint64_t>(sim::kSyncBodyLimit);  // a snapshot carries the whole roster
  HttpServer server(routes, ServerTimeouts{}, nullptr, 2, 16, {}, limits);
  // listen must succeed before start; with --port 0 the system picks a free port, and
  // server.port() below reports the one actually bound.
  if (Error err = server.listen(bind, static_cast<uint16_t>(port))) {
    std::cerr << "wickmere-backoffice-sim: " << err.message() << "\n";
    return 1;
  }
  server.start();

  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  const std::string base = "http://" + host + ":" + std::to_string(server.port());
  std::cerr << "wickmere-backoffice-sim: operation " << office.operationID() << " (" << opt.attendees
            << " attendees) at " << base << "\n"
            << "wickmere-backoffice-sim: tickets: " << base << "/tickets\n"
            << std::flush;
  // std::endl flushes, so a script reading standard output sees the key as soon as the port is
  // listening.
  std::cout << "Operation Key: " << office.operationKey() << std::endl;

  int sig = 0;
  // Blocks until the first SIGINT or SIGTERM arrives; which one does not change the shutdown path.
  sigwait(&stopSignals, &sig);
  server.stop();
  // The server's final status is discarded, so a clean signal-driven stop always exits 0.
  server.wait().ignore();
  return 0;
}
