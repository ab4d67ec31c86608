// vanto-emu: a local emulator of the Vanto object-storage service, for tests
// and demos. See the README for the command line.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "server.h"

namespace {
constexpr const char* kVersion = "3.0.20150529";

// Printed alone to stderr by Usage() and ahead of kHelp on stdout for --help, so the two texts
// must read as one.
constexpr const char* kUsage =
    "usage: vanto-emu --root DIR [--listen HOST:PORT] [--account AK:SK]...\n"
    "                 [--up-url URL] [--faults LIST] [--seed N] [--block-ttl SECONDS]\n";

// The fault names and ranges repeat what Faults::Parse accepts, and the default address repeats
// the initial value of `listen` in main; change them together.
constexpr const char* kHelp =
    "\n"
    "A local stand-in for the object-storage service, for tests and demos: buckets,\n"
    "form uploads, block uploads and the management requests kestro makes, with\n"
    "faults on demand. Not for real data: keys are checked, nothing is replicated.\n"
    "\n"
    "  --root DIR          where the objects and the index are kept (required)\n"
    "  --listen HOST:PORT  the address (default 127.0.0.1:0, any free port); the\n"
    "                      first line printed is \"listening on http://HOST:PORT\"\n"
    "  --account AK:SK     an access key and its secret key (repeatable)\n"
    "  --up-url URL        the upload host the replies name (default: its own URL)\n"
    "  --faults LIST       faults, joined by commas, e.g. \"5xx=0.1,delay=20ms\":\n"
    "                        5xx=P      answer 503 with probability P (0 to 1)\n"
    "                        first5xx=N the first N requests of each route get 503\n"
    "                        busy=N     503 for a request that finds more than N\n"
    "                                   in flight (until their replies leave)\n"
    "                        reset=P    drop the connection before replying\n"
    "                        badcrc=P   a block reply with a wrong CRC-32\n"
    "                        ctx701=P   refuse a chunk as an unknown block context\n"
    "                        stall=P    accept a request and never answer it\n"
    "                        lost=P     store an upload, then drop its reply\n"
    "                        badcopy=P  a copy answered as made holds other bytes\n"
    "                        delay=Nms  answer each request N ms after it came\n"
    "  --seed N            the seed of the fault dice (default 1)\n"
    "  --block-ttl SECONDS unfinished block uploads expire after this long idle\n"
    "                      (default 3 days)\n"
    "  -h, --help          this text\n"
    "  --version           the version\n"
    "\n"
    "A batch carries at most 1000 operations.\n"
    "Test routes: GET /_emu/stats (requests and faults per route, bytes received,\n"
    "operations carried by batches, the most requests in flight at once),\n"
    "GET /_emu/list?bucket=B (the objects of a bucket).\n"
    "\n"
    "Stops on SIGINT or SIGTERM. Exit status: 0 stopped, 1 could not start,\n"
    "2 bad usage.\n";

// Returns the exit status for bad usage, so main can end with `return Usage()`.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}
}  // namespace

// Runs in a fixed order: parse and check the options, block the signals, start the emulator,
// announce its address, then sleep until a signal asks for a stop.
int main(int argc, char** argv) {
  vantoemu::Options opts;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the following argument and moves `i` past it, or gives null at the end of the line. It
    // runs only once the option's name has matched; a null fails that branch, so a trailing
    // "--root" falls through to the last else and prints the usage.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("vanto-emu v%s\n", kVersion);
      return 0;
    } else if (a == "--root" && (v = next())) {
      opts.root = v;
    } else if (a == "--listen" && (v = next())) {
      listen = v;
    } else if (a == "--account" && (v = next())) {
      std::string acct = v;
      auto c = acct.find(':');
      // Only the first colon separates: "ak:s:k" gives key "ak" and secret "s:k".
      if (c == std::string::npos || c == 0) return Usage();
      opts.accounts[acct.substr(0, c)] = acct.substr(c + 1);
    } else if (a == "--up-url" && (v = next())) {
      opts.upUrl = v;
    } else if (a == "--faults" && (v = next())) {
      std::string err;
      // Parse sets just the faults named in the list, so a second --faults adds to the first, or
      // overrides it where a name repeats.
      if (!vantoemu::Faults::Parse(v, &opts.faults, &err)) {
        std::fprintf(stderr, "vanto-emu: %s\n", err.c_str());
        return 2;
      }
    } else if (a == "--block-ttl" && (v = next())) {
      char* end = nullptr;
      opts.blockTtlSeconds = std::strtoll(v, &end, 10);
      // `end` must reach the end of the text, so "90s" is refused, as is 0.
      if (*v == '\0' || *end != '\0' || opts.blockTtlSeconds < 1) return Usage();
    } else if (a == "--seed" && (v = next())) {
      // Draws are made in the order requests take the emulator's lock, so a seed repeats a run's
      // faults only if the requests come in the same order.
      opts.seed = std::strtoull(v, nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (opts.root.empty()) {
    std::fputs("vanto-emu: --root DIR is missing: the directory where the objects are kept\n",
               stderr);
    return Usage();
  }
  // The run goes on: the /_emu routes need no account.
  if (opts.accounts.empty())
    std::fputs("vanto-emu: warning: no --account AK:SK given, so every request is refused\n",
               stderr);
  // The last colon, so a host may hold colons itself: "::1:8080" splits into "::1" and 8080.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage();
  std::string host = listen.substr(0, colon);
  std::string portText = listen.substr(colon + 1);
  // The length and digit tests come first, so atoi sees at most 99999 and no sign; "70000" fails
  // only the last test.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(portText.c_str()) > 65535) {
    std::fprintf(stderr, "vanto-emu: --listen %s: the port is a number from 0 to 65535\n",
                 listen.c_str());
    return 2;
  }
  int port = std::atoi(portText.c_str());

  // Signals are taken by this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit this mask, so it must be set before Start creates any. A signal that comes
  // during Start stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  vantoemu::Emulator emu(opts);
  std::string err;
  // Returns true only once the server is running and its pool exists, so the address printed next
  // can be used at once.
  if (!emu.Start(host, port, &err)) {
    std::fprintf(stderr, "vanto-emu: %s\n", err.c_str());
    return 1;
  }
  // endl flushes, so a test reading through a pipe gets the line now.
  std::cout << "listening on " << emu.Url() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  // Joins the threads; the destructor's second Stop finds nothing left to join.
  emu.Stop();
  return 0;
}
