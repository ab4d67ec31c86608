/*
 * WriteTask records the source that SetUp made in a task file, RunKestro puts that file's path
 * last on the command line, and Bucket reads the outcome back over HTTP through EmuGet. SetUp must
 * run first, since the paths all hang from home. An emulator that gives no usable answer leads to
 * an empty map, not a failed assertion, so it looks the same as an empty bucket.
 */
#include "scenario.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace kestro::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

void Scenario::SetUp() {
  std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
  // The unsigned char matters: tolower is undefined for a negative char other than EOF.
  std::transform(tag.begin(), tag.end(), tag.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  home = TempDir(tag);
  src = home + "/src";
  dest = home + "/dest";
  fs::create_directories(src);
}

void Scenario::TearDown() {
  // With an error code remove_all reports failure without throwing, so leftovers do not fail the
  // test.
  std::error_code ec;
  fs::remove_all(home, ec);
}

std::string Scenario::WriteTask(const std::string& destDesc, const json& more) {
  json t = {{"src", src}, {"dest", destDesc}, {"debug_level", 1}};
  for (auto& [k, v] : more.items()) t[k] = v;
  const std::string path = home + "/task.json";
  // Names that are not UTF-8 are written as they are replaced, for the
  // tests that give such names on purpose in the files, not the task.
  WriteFile(path, t.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  return path;
}

Result Scenario::RunKestro(const std::string& task, const std::vector<std::string>& opts,
                           const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {Bin("kestro")};
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back(task);
  std::map<std::string, std::string> all = {{"HOME", home}, {"KESTRO_RETRY_DELAY_MS", "20"}};
  for (auto& [k, v] : env) all[k] = v;
  return e2e::Run(argv, all);
}

std::map<std::string, std::string> Scenario::Bucket(const testsupport::EmuProcess& emu,
                                                    const std::string& bucket) {
  std::map<std::string, std::string> out;
  json list = EmuGet(emu, "/_emu/list?bucket=" + bucket);
  // Covers both the null of a failed request and the discarded value of a body that is not JSON.
  if (!list.is_array()) return out;
  for (auto& o : list) out[o["key"].get<std::string>()] = o["hash"].get<std::string>();
  return out;
}

json Scenario::EmuGet(const testsupport::EmuProcess& emu, const std::string& path) {
  httplib::Client c("127.0.0.1", emu.Port());
  auto r = c.Get(path.c_str());
  if (!r || r->status != 200) return json();
  return json::parse(r->body, nullptr, false);
}

}  // namespace kestro::e2e
