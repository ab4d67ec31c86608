// kestrod's status page, loaded in a real browser (headless Chromium)
// while a sync runs: what it shows as text, and a screenshot that shows it
// drawn.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrod_process.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kChromium = "/usr/bin/chromium";

// An image decoded from a PNG file of 8-bit RGB or RGBA, as RGB.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Decodes the PNG in `file`; "" when done, else why not.
std::string DecodePng(const std::string& file, Image* img) {
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "not a PNG";
  std::string idat;
  int depth = 0, colour = 0, interlace = 0;
  for (size_t at = 8; at + 12 <= file.size();) {
    uint32_t len = Be32(file, at);
    std::string type = file.substr(at + 4, 4);
    if (at + 12 + len > file.size()) return "a chunk runs past the end";
    std::string data = file.substr(at + 8, len);
    if (type == "IHDR" && len >= 13) {
      img->width = int(Be32(data, 0));
      img->height = int(Be32(data, 4));
      depth = uint8_t(data[8]);
      colour = uint8_t(data[9]);
      interlace = uint8_t(data[12]);
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + len;
  }
  if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
    return "not 8-bit RGB(A), or interlaced";
  const int bpp = colour == 6 ? 4 : 3;
  const size_t stride = size_t(img->width) * bpp;
  std::vector<uint8_t> raw((stride + 1) * img->height);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      rawLen != raw.size())
    return "the image data does not inflate to its size";
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  img->rgb.clear();
  for (int y = 0; y < img->height; y++) {
    const uint8_t* line = &raw[y * (stride + 1)];
    const int filter = line[0];
    for (size_t x = 0; x < stride; x++) {
      int a = x >= size_t(bpp) ? cur[x - bpp] : 0, b = prev[x],
          c = x >= size_t(bpp) ? prev[x - bpp] : 0, v = line[1 + x];
      switch (filter) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return "unknown row filter";
      }
      cur[x] = uint8_t(v);
    }
    for (int x = 0; x < img->width; x++)
      img->rgb.insert(img->rgb.end(), &cur[x * bpp], &cur[x * bpp] + 3);
    std::swap(prev, cur);
  }
  return "";
}

// Pixels within 8 of `rgb` in every channel.
int64_t PixelsNear(const Image& img, uint32_t rgb) {
  int64_t n = 0;
  for (size_t i = 0; i + 2 < img.rgb.size(); i += 3) {
    int r = int(rgb >> 16) & 255, g = int(rgb >> 8) & 255, b = int(rgb) & 255;
    if (std::abs(img.rgb[i] - r) <= 8 && std::abs(img.rgb[i + 1] - g) <= 8 &&
        std::abs(img.rgb[i + 2] - b) <= 8)
      n++;
  }
  return n;
}

// The markup after the page's script has run, tags removed and entities
// left as they are: what a person reads.
std::string TextOf(const std::string& dom) {
  std::string body = dom.substr(std::min(dom.find("<body"), dom.size()));
  body = std::regex_replace(body, std::regex("<noscript>[^]*?</noscript>"), " ");
  body = std::regex_replace(body, std::regex("<[^>]*>"), " ");
  return std::regex_replace(body, std::regex("\\s+"), " ");
}

class StatusPage : public Scenario {
 protected:
  void SetUp() override {
    if (access(kChromium, X_OK) != 0)
      GTEST_SKIP() << kChromium << " is missing (make deps installs it)";
    Scenario::SetUp();
  }
  // Runs headless Chromium on `url` with `what` (--dump-dom, or
  // --screenshot=FILE), letting the page's script run for a few seconds.
  // `settle` false: as soon as the page has loaded, before its script's
  // first snapshot can have come.
  Result Chromium(const std::string& url, const std::string& what, bool settle = true) {
    std::vector<std::string> argv = {kChromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--user-data-dir=" + home + "/chromium",
                                     "--window-size=1100,900",
                                     "--virtual-time-budget=4000",
                                     what,
                                     url};
    if (!settle) std::erase(argv, std::string("--virtual-time-budget=4000"));
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    return e2e::Run(argv, {{"HOME", home}, {"PATH", "/usr/bin:/bin"}});
  }
  // The page of kestrod at `port` as drawn: it shows every text of `want`,
  // and its screenshot `name` has the badge in `badge` (0xRRGGBB).
  void ExpectDrawn(int port, const std::vector<std::string>& want, uint32_t badge,
                   const std::string& name) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    Result dom = Chromium(url, "--dump-dom");
    ASSERT_EQ(dom.status, 0) << dom.err.substr(0, 2000);
    const std::string text = TextOf(dom.out);
    for (const std::string& w : want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    const std::string shot = home + "/" + name + ".png";
    Result r = Chromium(url, "--screenshot=" + shot);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    Image img;
    ASSERT_EQ(DecodePng(ReadFile(shot), &img), "");
    EXPECT_GT(PixelsNear(img, badge), 2000) << "the badge in its colour: " << name;
    // Served drawn: the markup itself shows the same state and texts,
    // never "loading", and so does a render taken at load.
    httplib::Client cl("127.0.0.1", port);
    auto page = cl.Get("/");
    ASSERT_TRUE(page);
    const std::string served = TextOf(page->body);
    for (const std::string& w : want)
      EXPECT_NE(served.find(w), std::string::npos) << "served: " << w << "\n" << served;
    EXPECT_EQ(served.find("loading"), std::string::npos) << served;
    Result still = Chromium(url, "--screenshot=" + shot, false);
    ASSERT_EQ(still.status, 0) << still.err.substr(0, 2000);
    Image first;
    ASSERT_EQ(DecodePng(ReadFile(shot), &first), "");
    EXPECT_GT(PixelsNear(first, badge), 2000) << "the badge as served: " << name;
  }
};

// While a large file goes out under a cap, the page names the task, its
// source and destination (secret hidden), says "syncing", lists the file in
// flight with its progress, and counts the file synced before. The file's
// name reads as markup and is shown as text. The screenshot has the
// "syncing" badge drawn in its colour.
TEST_F(StatusPage, ShowsASyncInProgressInARealBrowser) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  WriteFile(src + "/first.txt", "first");
  const std::string task = WriteTask(emu.Dest("b"), {{"deletable", 1}});
  Kestrod k(home, task, {}, {"--bwlimit", "1M"});
  ASSERT_TRUE(Eventually([&] { return Bucket(emu, "b").count("first.txt") == 1; }, 60))
      << ReadFile(k.errPath);
  EXPECT_TRUE(Eventually([&] { return k.Get("/status.json")["state"] == "idle"; }, 30))
      << k.Get("/status.json").dump();

  // One large file under a cap that keeps it going for a minute; its name
  // reads as markup.
  const std::string hostile = "photos/<img src=x onerror=alert(1)>.bin";
  fs::create_directories(src + "/photos");
  WriteFile(src + "/" + hostile, std::string(64 << 20, 'h'));
  std::string seen;  // each change of what the snapshots said, for a failure's message
  auto sending = [&] {
    json snap = k.Get("/status.json");
    std::set<std::string> keys;
    for (auto& f : snap["in_flight"])
      if (f["done"].get<int64_t>() > 0) keys.insert(f["key"].get<std::string>());
    std::string now = snap.is_null() ? "no answer" : snap["state"].dump() + " in flight:";
    for (auto& f : snap["in_flight"])
      now += " " + f["key"].dump() + (f["done"].get<int64_t>() > 0 ? " (begun)" : " (not begun)");
    if (!seen.ends_with(now + "\n")) seen += now + "\n";
    return keys;
  };
  ASSERT_TRUE(Eventually([&] { return sending().count(hostile) == 1; }, 60))
      << seen << ReadFile(k.errPath);

  const std::string url = "http://127.0.0.1:" + std::to_string(k.port) + "/";
  Result dom = Chromium(url, "--dump-dom");
  // In flight before the page was loaded and after: in flight while it
  // asked.
  ASSERT_EQ(sending().count(hostile), 1u) << "the file went before the page was seen";
  ASSERT_EQ(dom.status, 0) << dom.err.substr(0, 2000);
  const std::string text = TextOf(dom.out);
  for (const std::string& want :
       {std::string("kestrod task"), std::string("syncing"), src,
        "bucket b at " + emu.url, std::string("photos/&lt;img src=x onerror=alert(1)&gt;.bin"),
        std::string(" of 64.0 MiB ("), std::string("Uploaded 1 file, 5 B"),
        std::string("kestrod v3."), std::string("up "),
        // A bucket's width is found by trying, and the page says how wide.
        std::string(" at once, the service's pace found by trying")})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find(testsupport::EmuProcess::kSK), std::string::npos) << "the secret";
  const json snap = k.Get("/status.json");
  EXPECT_EQ(snap["width_auto"], true) << snap.dump();
  EXPECT_GE(snap["width"].get<int>(), 1) << snap.dump();
  EXPECT_EQ(text.find("Last success: not yet"), std::string::npos) << text;
  EXPECT_EQ(text.find("Nothing is being sent"), std::string::npos) << text;
  EXPECT_EQ(text.find("no answer"), std::string::npos) << text;
  // The name is text: no element came of it.
  EXPECT_EQ(dom.out.find("<img"), std::string::npos) << dom.out;

  const std::string shot = home + "/page.png";
  Result r = Chromium(url, "--screenshot=" + shot);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  Image img;
  ASSERT_EQ(DecodePng(ReadFile(shot), &img), "");
  EXPECT_EQ(img.width, 1100);
  const int64_t all = int64_t(img.width) * img.height;
  const int64_t white = PixelsNear(img, 0xffffff);
  EXPECT_GT(all - white, all / 50) << "next to nothing is drawn";
  // The badge (about 120 by 34 pixels) and the progress bars in the blue
  // of "syncing"; none in the red of "failing".
  EXPECT_GT(PixelsNear(img, 0x0b5cad), 2000);
  EXPECT_LT(PixelsNear(img, 0xcf222e), 50);
  EXPECT_EQ(k.Stop(), 0) << ReadFile(k.errPath);
}

// Deletions held back by "max_delete" are named on the page, with the
// reason and the count, under the "blocked" badge; a destination that is
// down shows "failing" and when it is asked again.
TEST_F(StatusPage, ShowsHeldDeletionsAndTheNextAttempt) {
  for (int i = 0; i < 12; i++) WriteFile(src + "/f" + std::to_string(i), "x");
  {
    Kestrod k(home, WriteTask(dest, {{"deletable", 1}, {"max_delete", 5}, {"delete_grace", 1}}));
    // Every copy made and recorded before the source goes: a copy that is
    // there may not be recorded yet, and only recorded files are held.
    ASSERT_TRUE(Eventually([&] {
      for (int i = 0; i < 12; i++)
        if (!fs::exists(dest + "/f" + std::to_string(i))) return false;
      const json snap = k.Get("/status.json");
      return snap.value("state", "") == "idle" && snap["counts"].value("uploaded", 0) == 12;
    }, 60)) << k.Get("/status.json").dump();
    for (int i = 0; i < 12; i++) fs::remove(src + "/f" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return k.Text("/healthz").starts_with("503 "); }, 30));
    // Paused, every file that vanished is held (a slow machine may see the
    // first of them go before the rest).
    ASSERT_TRUE(Eventually([&] { return k.Get("/status.json").value("held", 0) == 12; }, 30))
        << k.Get("/status.json").dump();
    ExpectDrawn(k.port,
                {"blocked", "\"max_delete\"", "Waiting (12)", "f0", "f11", "Deletions held 12"},
                0x9a6700, "held");
    EXPECT_EQ(k.Stop(), 0);
  }
  testsupport::EmuProcess emu;
  WriteFile(src + "/a.txt", "a");
  fs::remove_all(home + "/.kestro");
  Kestrod k(home, WriteTask(emu.Dest("b")));
  ASSERT_TRUE(Eventually([&] { return Bucket(emu, "b").count("a.txt") == 1; }, 30));
  emu.Stop();
  WriteFile(src + "/b.txt", "b");
  ASSERT_TRUE(Eventually([&] { return k.Get("/status.json")["next_attempt"].is_number(); }, 30))
      << k.Get("/status.json").dump();
  ExpectDrawn(k.port, {"failing", "next attempt at"}, 0xcf222e, "failing");
}

// The page by plain HTTP: its parts, the policy that keeps it to them, and
// a snapshot that says "failing" with the failure while the destination
// refuses every request.
TEST_F(StatusPage, ThePageItsPolicyAndAFailingSnapshot) {
  testsupport::EmuProcess emu;
  ASSERT_FALSE(emu.url.empty());
  for (int i = 0; i < 8; i++) WriteFile(src + "/refused" + std::to_string(i) + ".txt", "r");
  const std::string wrongSecret = "wrong-" + std::string(testsupport::EmuProcess::kSK);
  std::string desc = emu.Dest("b");
  desc.replace(desc.find("secret_key=") + 11, std::string(testsupport::EmuProcess::kSK).size(),
               wrongSecret);
  Kestrod k(home, WriteTask(desc));
  httplib::Client cl("127.0.0.1", k.port);
  for (const char* path : {"/", "/status.js", "/status.css", "/status.json"}) {
    auto res = cl.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos)
        << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  EXPECT_NE(cl.Get("/")->body.find("<script src=\"/status.js\""), std::string::npos);
  EXPECT_EQ(cl.Get("/")->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Another Host is refused here as everywhere else.
  EXPECT_NE(cl.Get("/", {{"Host", "evil.example"}})->status, 200);

  EXPECT_TRUE(Eventually([&] { return k.Get("/status.json")["state"] == "failing"; }, 60))
      << k.Get("/status.json").dump();
  // The same refusal for every file is one line, naming a few of them.
  ASSERT_TRUE(Eventually([&] {
    const json snap = k.Get("/status.json");
    for (auto& f : snap["failures"])
      if (f["key_count"].get<int64_t>() >= 3) return true;
    return false;
  }, 60)) << k.Get("/status.json").dump();
  json folded = k.Get("/status.json");
  EXPECT_LE(folded["failures"].size(), 3u) << folded.dump();
  std::string line;
  for (auto& f : folded["failures"])
    if (f["key_count"].get<int64_t>() >= 3) line = f["line"];
  EXPECT_NE(line.find(" more)"), std::string::npos) << line;
  // Served drawn: the task's name, the badge and that line are in the
  // markup before any script runs.
  const std::string served = cl.Get("/")->body;
  EXPECT_NE(served.find("<span id=\"task\">task</span>"), std::string::npos) << served;
  EXPECT_NE(served.find("class=\"badge failing\""), std::string::npos) << served;
  EXPECT_NE(served.find("bucket b at " + emu.url), std::string::npos) << served;
  EXPECT_NE(served.find(" more)</li>"), std::string::npos) << served;
  json s = k.Get("/status.json");
  EXPECT_NE(s["reason"].get<std::string>().find("nothing has succeeded"), std::string::npos)
      << s.dump();
  ASSERT_FALSE(s["failures"].empty()) << s.dump();
  EXPECT_GT(s["failures"][0]["time"].get<int64_t>(), 0);
  EXPECT_EQ(s["last_success"], 0);
  EXPECT_EQ(s["version"].get<std::string>().substr(0, 2), "3.");
  EXPECT_EQ(s.dump().find(wrongSecret), std::string::npos) << s.dump();
  EXPECT_EQ(k.Stop(), 0);
}

}  // namespace
}  // namespace kestro::e2e
