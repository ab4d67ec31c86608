// The common ground of the end-to-end tests. Each test gets a home of its
// own (the programs' HOME: state store, task file, logs) holding a source
// tree, with room for a local destination, all removed when the test ends;
// and the few things every scenario does: write a task file, run kestro,
// and look at what a bucket of the emulator holds. A test file's fixture
// derives from it and adds only what its scenarios need.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {

class Scenario : public ::testing::Test {
 protected:
  // home: a fresh temporary directory named after the test suite; src
  // (made) and dest (not made) inside it.
  void SetUp() override;
  void TearDown() override;

  // Writes home/task.json from the source, `destDesc` and debug level 1,
  // then the members of `more` (which may replace any of those); its path.
  std::string WriteTask(const std::string& destDesc,
                        const nlohmann::json& more = nlohmann::json::object());
  // Runs kestro [opts...] task with HOME set to home and short retry delays,
  // plus `env` (which may replace those).
  Result RunKestro(const std::string& task, const std::vector<std::string>& opts = {},
                   const std::map<std::string, std::string>& env = {});

  // Key -> content hash of every object in a bucket of the emulator; empty
  // when it does not answer.
  static std::map<std::string, std::string> Bucket(const testsupport::EmuProcess& emu,
                                                   const std::string& bucket);
  // A test route of the emulator ("/_emu/stats"), null when it does not
  // answer.
  static nlohmann::json EmuGet(const testsupport::EmuProcess& emu, const std::string& path);

  std::string home, src, dest;
};

}  // namespace kestro::e2e
