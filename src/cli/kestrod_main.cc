// kestrod: runs one sync task in watch mode (a startup scan, then every
// change as it happens) and answers status queries over HTTP until SIGINT or
// SIGTERM.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "drivers/drivers.h"
#include "log/log.h"
#include "service/kestrod.h"
#include "vantokit/conf.h"

namespace kestro {
namespace {

int Usage(const char* msg) {
  std::fprintf(stderr, "%sUsage: kestrod [--status HOST:PORT] <SyncTaskFile>\n", msg);
  return 2;
}

void ReplyError(httplib::Response& res, const errors::Error& err) {
  res.status = 404;
  nlohmann::json j = {{"error", err.Message()}};
  res.set_content(j.dump(), "application/json");
}

int Run(int argc, char** argv) {
  // Signals are taken by this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string configDir;
  if (errors::Error err = cli::GetConfigDir("kestro", &configDir)) {
    errors::PlainInfo(err, "GetConfigDir failed").Detail(err).Warn();
    return 255;
  }
  std::string status = "127.0.0.1:0", taskPath;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--status" || a == "-status") {
      if (i + 1 >= argc) return Usage("--status needs HOST:PORT\n");
      status = argv[++i];
    } else if (a.starts_with("--status=")) {
      status = a.substr(9);
    } else if (a.starts_with("-") && taskPath.empty()) {
      return Usage(("unknown option " + a + "\n").c_str());
    } else if (taskPath.empty()) {
      taskPath = a;
    }
  }
  if (taskPath.empty()) return Usage("");
  auto colon = status.rfind(':');
  if (colon == std::string::npos) return Usage("--status needs HOST:PORT\n");
  std::string host = status.substr(0, colon);
  int port = std::atoi(status.c_str() + colon + 1);

  cli::Task task;
  if (int st = cli::PrepareTask(taskPath, &task)) return st;
  vantokit::conf::SetUser(std::string("kestrod-") + cli::kVersion);
  kestrod::KestroConfig cfg = cli::ToKestroConfig(task, configDir, false);
  std::unique_ptr<kestrod::Service> svc;
  if (errors::Error err = kestrod::OpenKestroWatch(cfg, &svc, [](const errors::Error& e) {
        log::Errorf("Watch mode failed:\n{}", errors::Detail(e));
      })) {
    errors::PlainInfo(err, "kestro.Open failed").Detail(err).Warn();
    return 1;
  }

  httplib::Server http;
  http.Get("/info", [&](const httplib::Request& req, httplib::Response& res) {
    api::InfoRet ret;
    if (errors::Error err = svc->WspInfo({req.get_param_value("name")}, &ret))
      return ReplyError(res, err);
    res.set_content(api::ToJson(ret), "application/json");
  });
  http.Get("/query", [&](const httplib::Request& req, httplib::Response& res) {
    api::QueryRet ret;
    if (errors::Error err =
            svc->WspQuery({req.get_param_value("name"), req.get_param_value("key")}, &ret))
      return ReplyError(res, err);
    res.set_content(api::ToJson(ret), "application/json");
  });
  int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    log::Errorf("cannot listen on {}", status);
    svc->Close();
    return 1;
  }
  std::thread server([&] { http.listen_after_bind(); });
  std::cout << "status on http://" << host << ":" << bound << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  log::Info("Quitting on signal", sig);
  svc->QuitSignal();
  svc->Close();
  http.stop();
  server.join();
  return 0;
}

}  // namespace
}  // namespace kestro

int main(int argc, char** argv) {
  kestro::drivers::Register();
  return kestro::Run(argc, argv);
}
