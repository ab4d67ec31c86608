// The progress block as a user at a terminal sees it: the real kestro on a
// pseudo-terminal of 80 columns, sending to the real emulator slowed down
// so that a large file stays in flight for a while.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "process.h"
#include "scenario.h"
#include "terminal.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::EmuProcess;

// Builds a source tree of large and small files and runs kestro on it in a pseudo-terminal. Tests
// read the raw output for what was drawn over time, and replay it through a Screen for what is
// left at the end.
class ProgressBlock : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    // Also creates src itself, which Sized relies on because an ofstream makes no directories.
    fs::create_directories(src + "/small");
  }

  void Sized(const std::string& name, int64_t size) {
    std::ofstream f(src + "/" + name, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int64_t left = size; left > 0; left -= int64_t(block.size())) {
      block[0] = static_cast<char>(left);  // no two blocks alike
      // The last block is cut to what is left, so a size that is no multiple of 1 MiB still comes
      // out exact.
      f.write(block.data(), std::min<int64_t>(left, int64_t(block.size())));
    }
  }
  void Smalls(int n) {
    // Each file holds 10 bytes, which the totals expected in the tests build on.
    for (int i = 0; i < n; i++) WriteFile(src + "/small/f" + std::to_string(i), "small file");
  }
  // Hides the free function Run, which uses no terminal. The task file is rewritten on each call,
  // and the paths go into the JSON unescaped, so they must hold no quotes or backslashes.
  PtyResult Run(const std::string& dest, std::vector<std::string> opts = {}, int cols = 80) {
    WriteFile(home + "/task.json", "{\"src\": \"" + src + "\", \"dest\": \"" + dest +
                                       "\", \"transfers\": 4, \"debug_level\": 1}");
    std::vector<std::string> argv = {Bin("kestro")};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(home + "/task.json");
    return RunInPty(argv, WithSanitizerOptions({{"HOME", home}, {"TERM", "xterm"}}), cols, 24);
  }
};

// The percents shown for `name` in the raw output, in order.
std::vector<int> PercentsOf(const std::string& out, const std::string& name) {
  std::vector<int> v;
  // Dots in the name are escaped to match literally; other regex characters are not. For "big.bin
  // 45% of " the captured number is 45.
  std::regex re(std::regex_replace(name, std::regex(R"([.])"), R"(\.)") + R"(  (\d+)% of )");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it)
    v.push_back(std::stoi((*it)[1]));
  return v;
}

int RowsStartingWith(const Screen& s, const std::string& prefix) {
  int n = 0;
  for (auto& r : s.Rows()) n += r.starts_with(prefix);
  return n;
}

TEST_F(ProgressBlock, ALargeFileStaysNamedWhileSmallOnesFinish) {
  EmuProcess emu({"--faults", "delay=20ms"});
  ASSERT_FALSE(emu.url.empty());
  Sized("big.bin", 200 << 20);
  Smalls(200);
  // -v: a line for each file finished, written above the block.
  PtyResult r = Run(emu.Dest("b"), {"-v"});
  std::string out = r.All();
  ASSERT_EQ(r.status, 0) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  std::vector<int> pct = PercentsOf(out, "big.bin");
  int partial = 0;
  for (int p : pct) partial += p > 0 && p < 100;
  EXPECT_GE(partial, 3) << "the 200 MiB file is named with its percent while in flight";
  EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end())) << "its percent never goes back";
  // Small files finished (and were logged) between the first and the last
  // frame that named it.
  size_t first = out.find("big.bin  "), last = out.rfind("big.bin  ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_GT(Count(out.substr(first, last - first), "small/f"), 10)
      << "small files finished while the large one was shown";

  // Redrawn row by row, each cleared to its end; the screen is never
  // cleared from the block's first row down.
  EXPECT_EQ(out.find("\r\033[J"), std::string::npos);
  EXPECT_EQ(out.find("\033[A\033[J"), std::string::npos);
  EXPECT_GT(Count(out, "\033[K"), 20);
  Screen screen(80);
  screen.Feed(out);
  EXPECT_EQ(RowsStartingWith(screen, "Transferred: 200.0 MiB / 200.0 MiB, 100%"), 1)
      << "one block stays: the final totals";
  EXPECT_EQ(RowsStartingWith(screen, "Files:       201 / 201"), 1);
  int fileLines = 0;
  for (auto& row : screen.Rows()) {
    fileLines += row.starts_with("small/f") && row.find('%') == std::string::npos;
    EXPECT_FALSE(row.find("small/f") != std::string::npos &&
                 row.find("Transferred") != std::string::npos)
        << "a file's line drawn through the block: " << row;
    EXPECT_EQ(row.find("% of "), std::string::npos) << "a stale line of the block: " << row;
  }
  EXPECT_EQ(fileLines, 200) << "one line for each small file, and no other";
}

TEST_F(ProgressBlock, LongNamesOnANarrowTerminalLeaveNoStaleLine) {
  EmuProcess emu({"--faults", "delay=20ms"});
  ASSERT_FALSE(emu.url.empty());
  // A name far wider than the terminal, some of it outside ASCII.
  std::string name = "Ferien-Fotos-\xc3\xbc" + std::string(150, 'n') + "-ende.mov";
  // The name takes 174 bytes but 173 characters, as the one outside ASCII is two bytes in UTF-8.
  // Either way it is more than twice the 80 columns.
  Sized(name, 60 << 20);
  Smalls(40);
  PtyResult r = Run(emu.Dest("b"));
  std::string out = r.All();
  ASSERT_EQ(r.status, 0) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  // Searches for the ending alone, because the whole name can't fit on a row.
  EXPECT_GE(Count(out, "-ende.mov  "), 1) << "the long name is shown, cut from the left";
  Screen screen(80);
  screen.Feed(out);
  EXPECT_EQ(RowsStartingWith(screen, "Transferred:"), 1);
  EXPECT_EQ(RowsStartingWith(screen, "Files:"), 1);
  for (auto& row : screen.Rows()) {
    EXPECT_EQ(row.find("% of "), std::string::npos) << "a stale line of the block: " << row;
    EXPECT_EQ(row.find("(still counting)"), std::string::npos) << row;
  }
  EXPECT_NE(out.find("Sync done!"), std::string::npos);
}

TEST_F(ProgressBlock, TurnedOff) {
  Smalls(5);
  for (const char* opt : {"--no-progress", "--progress=false", "-P=0"}) {
    // Clears what the previous run kept under home, so that no spelling of the option builds on
    // the one before.
    fs::remove_all(home + "/.kestro");
    PtyResult r = Run(home + "/dest", {opt});
    std::string out = r.All();
    EXPECT_EQ(r.status, 0) << opt << "\n" << out;
    EXPECT_EQ(out.find("Transferred:"), std::string::npos) << opt << "\n" << out;
    EXPECT_NE(out.find("Sync done!"), std::string::npos) << opt;
  }
  // And on by default at a terminal.
  fs::remove_all(home + "/.kestro");
  // A destination not used before, so all five files are sent: 5 times 10 bytes gives the 50 B
  // expected below.
  PtyResult on = Run(home + "/dest2");
  EXPECT_NE(on.All().find("Transferred: 50 B / 50 B, 100%"), std::string::npos) << on.All();
}

}  // namespace
}  // namespace kestro::e2e
