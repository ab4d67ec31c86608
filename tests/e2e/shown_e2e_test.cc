// What the programs show of secrets and of text from outside: on the
// command line, in the log, on the status answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kestrod_process.h"
#include "process.h"
#include "scenario.h"
#include "testsupport/emu_process.h"

namespace kestro::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the built programs on marked secrets, odd paths and hidden characters, then searches what
// they print, log and answer. Single runs are judged by exit status, by r.out and r.err and by the
// files that arrive; the daemon's HTTP answers, log and error output are gathered into one string
// first. A search for absent text also passes when nothing was printed, so such checks are paired
// with a look for text that must be there.
class Shown : public Scenario {};

TEST_F(Shown, ASecretKeyOnTheCommandLineIsRefused) {
  WriteFile(src + "/a.txt", "a");
  // The second form hides the key in a later member of the list, in capitals and with an escaped
  // underscore: %5F decodes to "_", giving SECRET_KEY. A plain search for "secret_key=" would miss
  // it.
  for (const std::string& d : {std::string("vanto:access_key=AK&secret_key=CANARY&bucket=b"),
                               home + "/copy;vanto:bucket=b&SECRET%5FKEY=CANARY"}) {
    Result r = e2e::Run({Bin("kestro"), src, d}, {{"HOME", home}});
    EXPECT_EQ(r.status, 2) << d;
    EXPECT_NE(r.err.find("a secret_key on the command line can be read by every user"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("KESTRO_SECRET_KEY"), std::string::npos);
    EXPECT_NE(r.err.find("\"credentials_file\""), std::string::npos);
    EXPECT_EQ((r.out + r.err).find("CANARY"), std::string::npos);
    // The local member comes first in the list, so its absence shows that the refusal came before
    // any copying began.
    EXPECT_FALSE(fs::exists(home + "/copy"));
  }
}

TEST_F(Shown, ATaskFileOthersMayReadWarnsWhenItHoldsASecretKey) {
  testsupport::EmuProcess emu;
  WriteFile(src + "/a.txt", "a");
  const std::string task = WriteTask(emu.Dest("b"));
  for (mode_t mode : {0644, 0600}) {
    ::chmod(task.c_str(), mode);
    Result r = RunKestro(task);
    EXPECT_EQ(r.status, 0) << r.err;
    const bool warned = r.err.find("holds a secret_key and others may read it") != std::string::npos;
    EXPECT_EQ(warned, mode == 0644) << r.err;
    if (warned) {
      EXPECT_NE(r.err.find("chmod 600 " + task), std::string::npos) << r.err;
    }
  }
  // Keys in a credentials file: nothing to warn of.
  WriteFile(home + "/keys", std::string("access_key = ") + testsupport::EmuProcess::kAK +
                                "\nsecret_key = " + testsupport::EmuProcess::kSK + "\n");
  ::chmod((home + "/keys").c_str(), 0600);
  // WriteTask writes the same home/task.json again, which the loop left at 0600. The chmod to 0644
  // makes it readable to others once more, so a missing warning can only come from its contents.
  const std::string noKeys = WriteTask("vanto:bucket=b&rs_host=" + emu.url + "&up_host=" + emu.url,
                                       {{"credentials_file", home + "/keys"}});
  ::chmod(noKeys.c_str(), 0644);
  Result r = RunKestro(noKeys);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("holds a secret_key"), std::string::npos);
}

TEST_F(Shown, APlusInALocalBaseIsAPlus) {
  WriteFile(src + "/a.txt", "a");
  fs::create_directories(home + "/c++");
  // Only percent escapes are decoded: "c++/dst%20one" means "c++/dst one". Decoding as in web
  // forms would turn each plus into a space and miss the directory made above.
  Result r = RunKestro(WriteTask("local:base=" + home + "/c++/dst%20one"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home + "/c++/dst one/a.txt"), "a");
}

TEST_F(Shown, PasswordsOfEndpointsAndBidiControlsInNamesAreNeverShownRaw) {
  testsupport::EmuProcess emu;
  const std::string rlo = "\xe2\x80\xae";  // RIGHT-TO-LEFT OVERRIDE
  WriteFile(src + "/invoice" + rlo + "fdp.exe", "x");
  std::string withPassword = emu.url;
  // The 3 skips "://" itself, so the user and password land directly before the host.
  withPassword.insert(withPassword.find("://") + 3, "user:PASSWORD@");
  const std::string log = home + "/kestrod.log";
  // The bucket answers, then refuses every request (a wrong bucket): the
  // endpoints show up in errors too.
  Kestrod d(home,
            WriteTask("vanto:access_key=" + std::string(testsupport::EmuProcess::kAK) +
                      "&secret_key=" + testsupport::EmuProcess::kSK + "&bucket=b&rs_host=" + withPassword +
                      "&up_host=" + withPassword),
            {}, {"--log-file", log});
  ASSERT_TRUE(Eventually([&] { return d.Text("/healthz").size() > 0; }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  WriteFile(src + "/x" + rlo + "y.txt", "y");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string shown;
  // %E2%80%AE is the same three bytes as rlo, so the query names the file that exists in src.
  for (const char* path : {"/status.json", "/healthz", "/info", "/query?key=invoice%E2%80%AEfdp.exe",
                           "/metrics", "/"})
    shown += d.Text(path);
  // Stopped before its files are read, so that what it writes while ending is searched too.
  d.Stop();
  shown += ReadFile(log) + ReadFile(d.errPath);
  EXPECT_EQ(shown.find("PASSWORD"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(rlo), std::string::npos) << "a raw U+202E";
  // Proves that the name did reach the log, in escaped form; without this the searches above could
  // pass on an empty log.
  EXPECT_NE(ReadFile(log).find("invoice\\u202efdp.exe"), std::string::npos) << ReadFile(log);
}

TEST_F(Shown, IgnoreFilesWithInvisibleTextNeverLetExcludedFilesOut) {
  struct Case {
    std::string text, refusal;
  } cases[] = {
      {"tmp/\n\xef\xbb\xbfsecret-*\n", ""},
      {"\xef\xbb\xbf\xef\xbb\xbfsecret-*\ntmp/\n", ""},
      {"tmp/\rsecret-*\r", ""},
      {"tmp/\nsecret-*\xc2\xa0\n", "line 2 ends with a no-break or other wide space (U+00A0)"},
      {"tmp/\nsecret-*\xe2\x80\x8b\n", "line 2 holds an invisible character (U+200B"},
  };
  for (int i = 1; i <= 3; i++) WriteFile(src + "/secret-" + std::to_string(i), "S");
  WriteFile(src + "/tmp/t", "T");
  WriteFile(src + "/kept.txt", "K");
  for (const Case& c : cases) {
    // Destination and state both go, so each case copies from nothing: a kept.txt left by the case
    // before would satisfy the check below.
    fs::remove_all(dest);
    fs::remove_all(home + "/.kestro");
    WriteFile(src + "/.kesignore", c.text);
    Result r = e2e::Run({Bin("kestro"), src, dest}, {{"HOME", home}});
    // Checked before the outcome is looked at, since a refused run must not let an excluded file
    // out either.
    for (const std::string& f : ListFiles(dest))
      EXPECT_TRUE(f == "kept.txt" || f == ".kesignore") << f << " went out for " << c.text;
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(dest + "/kept.txt"), "K");
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace kestro::e2e
