// The storage contract on the fan-out: a list of two members of different
// kinds (a directory and a bucket of the emulator), opened as the registry
// opens a task's destination.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "drivers/drivers.h"
#include "stg/stg.h"
#include "testsupport/conformance.h"
#include "testsupport/emu_process.h"

namespace kestro::testsupport {
namespace {

EmuProcess& SharedEmu() {
  static EmuProcess emu;
  return emu;
}

DestFactory FanOutFactory() {
  return {"fanout",
          [] {
            static std::atomic<int> n{0};
            char tmpl[] = "/tmp/kestro-fanout-XXXXXX";
            const std::string dir = mkdtemp(tmpl);
            return dir + ";" + SharedEmu().Dest("fan" + std::to_string(++n));
          },
          [](const std::string& desc, std::unique_ptr<proto::Destination>* d) {
            static const bool registered = (drivers::Register(), true);
            (void)registered;
            return stg::OpenMultiDest(desc, d);
          },
          true};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(FanOut, DestinationConformance, ::testing::Values(FanOutFactory()));

}  // namespace kestro::testsupport
