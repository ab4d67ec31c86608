// vanto-emu: a local emulator of the Vanto object-storage service, for tests
// and demos. See the README for the command line.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "server.h"

namespace {
int Usage() {
  std::fprintf(stderr,
               "usage: vanto-emu --root DIR [--listen HOST:PORT] [--account AK:SK]... "
               "[--up-url URL] [--faults LIST] [--seed N] [--block-ttl SECONDS]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  vantoemu::Options opts;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--root" && (v = next())) {
      opts.root = v;
    } else if (a == "--listen" && (v = next())) {
      listen = v;
    } else if (a == "--account" && (v = next())) {
      std::string acct = v;
      auto c = acct.find(':');
      if (c == std::string::npos || c == 0) return Usage();
      opts.accounts[acct.substr(0, c)] = acct.substr(c + 1);
    } else if (a == "--up-url" && (v = next())) {
      opts.upUrl = v;
    } else if (a == "--faults" && (v = next())) {
      std::string err;
      if (!vantoemu::Faults::Parse(v, &opts.faults, &err)) {
        std::fprintf(stderr, "vanto-emu: %s\n", err.c_str());
        return 2;
      }
    } else if (a == "--block-ttl" && (v = next())) {
      char* end = nullptr;
      opts.blockTtlSeconds = std::strtoll(v, &end, 10);
      if (*v == '\0' || *end != '\0' || opts.blockTtlSeconds < 1) return Usage();
    } else if (a == "--seed" && (v = next())) {
      opts.seed = std::strtoull(v, nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (opts.root.empty()) return Usage();
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage();
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.c_str() + colon + 1);

  // Signals are taken by this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vantoemu::Emulator emu(opts);
  std::string err;
  if (!emu.Start(host, port, &err)) {
    std::fprintf(stderr, "vanto-emu: %s\n", err.c_str());
    return 1;
  }
  std::cout << "listening on " << emu.Url() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  emu.Stop();
  return 0;
}
