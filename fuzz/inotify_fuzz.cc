// The inotify record parser, fed raw bytes as if read from the kernel. Watch
// descriptors are faked, so nothing outside a scratch directory is touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "fsw/fsw.h"

using namespace kestro;

namespace {
fsw::Watcher* TheWatcher() {
  static fsw::Watcher* w = [] {
    char tmpl[] = "/tmp/kestro-fuzz-fsw-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::unique_ptr<fsw::Watcher> out;
    if (fsw::Watcher::Open(root, &out)) std::abort();
    static int64_t next = 100;
    out->addKernelWatch = [](const std::string&) -> int64_t { return next++; };
    out->removeKernelWatch = [](int64_t) {};
    out->Start(nullptr, [](const fsw::Event& ev) {
      std::string p;
      (void)ev.Path(&p);
      (void)ev.String();
    });
    return out.release();
  }();
  return w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsw::Watcher* w = TheWatcher();
  w->readEvents(reinterpret_cast<const char*>(data), size);
  // Each input starts from the root alone. The fake descriptors are never
  // reused nor removed by the kernel, so watches of earlier inputs would
  // pile up here as they never do in a real watch.
  for (auto it = w->paths.begin(); it != w->paths.end();)
    it = it->first == w->RootWd ? std::next(it) : w->paths.erase(it);
  return 0;
}
