#include "cli/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace kestro::cli {
namespace {

TEST(TrimComments, Lines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"src": "/a#b", # comment)", R"({"src": "/a#b", )"},
      {R"(  # whole line)", "  "},
      {R"("a\"#b" #c)", R"("a\"#b" )"},
      {R"("a\\"#b)", R"("a\\")"},
      {R"(x\#y)", R"(x\)"},
      {"\"v\" #c\r", "\"v\" "},
      {"\"v\"\r", "\"v\"\r"},
      {R"(ends with \)", R"(ends with \)"},
  };
  for (auto& tc : cases) EXPECT_EQ(trimCommentsLine(tc.in), tc.want) << tc.in;
  EXPECT_EQ(trimComments("a#1\n#2\nb"), "a\n\nb");
}

std::string Write(const std::string& content) {
  char tmpl[] = "/tmp/kestro-task-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::ofstream(tmpl) << content;
  return tmpl;
}

TEST(LoadFile, FieldsCaseAndTypes) {
  Task t;
  std::string p = Write(
      "{\n # the task\n \"SRC\": \"/s#x\", # src\n \"dest\": \"d\",\n \"deletable\": 2,\n"
      " \"debug_level\": 1, \"unknown\": [1], \"Max_Delete\": 7, \"dst\": \"x\"\n}\n");
  ASSERT_FALSE(LoadFile(&t, p));
  EXPECT_EQ(t.MaxDelete, 7);
  EXPECT_EQ(t.UnknownKeys, (std::vector<std::string>{"dst", "unknown"}));
  EXPECT_EQ(t.SyncSrc, "/s#x");
  EXPECT_EQ(t.SyncDest, "d");
  EXPECT_EQ(t.Deletable, 2);
  EXPECT_EQ(t.DebugLevel, 1);
  EXPECT_EQ(t.IgnoreDirStructure, 0);

  for (const char* bad : {"", "{\"deletable\": \"1\"}", "{\"src\": 3}", "{\"deletable\": 1.5}",
                          "[1]", "{\"src\": \"a\",}"}) {
    Task u;
    EXPECT_TRUE(LoadFile(&u, Write(bad))) << bad;
  }
  Task u;
  EXPECT_EQ(LoadFile(&u, "/no/such/task.json").Message(),
            "open /no/such/task.json: no such file or directory");
}

Options Want(const std::function<void(Options&)>& set = nullptr) {
  Options o;
  if (set) set(o);
  return o;
}

TEST(Options, Semantics) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    Options want;
  } cases[] = {
      {{"t.json"}, 0, Want([](Options& o) { o.args = {"t.json"}; })},
      {{"-check-exist", "t.json"}, 0, Want([](Options& o) {
         o.checkExist = true;
         o.args = {"t.json"};
       })},
      {{"--check-exist", "t.json"}, 0, Want([](Options& o) {
         o.checkExist = true;
         o.args = {"t.json"};
       })},
      {{"--check-exist=true", "t.json"}, 0, Want([](Options& o) {
         o.checkExist = true;
         o.args = {"t.json"};
       })},
      {{"-check-exist=F", "t.json"}, 0, Want([](Options& o) { o.args = {"t.json"}; })},
      {{"t.json", "--check-exist"}, 0, Want([](Options& o) {
         o.checkExist = true;
         o.args = {"t.json"};
       })},
      {{"t.json", "--resync"}, 0, Want([](Options& o) {
         o.resync = true;
         o.args = {"t.json"};
       })},
      {{"--", "-check-exist"}, 0, Want([](Options& o) { o.args = {"-check-exist"}; })},
      {{"-", "x"}, 0, Want([](Options& o) {
         o.args = {"-", "x"};
       })},
      {{}, 0, Want()},
      {{"-n", "t.json", "-P"}, 0, Want([](Options& o) {
         o.dryRun = true;
         o.progress = true;
         o.args = {"t.json"};
       })},
      {{"--dry-run", "--progress", "t.json"}, 0, Want([](Options& o) {
         o.dryRun = true;
         o.progress = true;
         o.args = {"t.json"};
       })},
      {{"--max-delete", "5", "t.json"}, 0, Want([](Options& o) {
         o.maxDelete = 5;
         o.args = {"t.json"};
       })},
      {{"t.json", "-max-delete=0"}, 0, Want([](Options& o) {
         o.maxDelete = 0;
         o.args = {"t.json"};
       })},
      {{"-h"}, 0, Want([](Options& o) { o.help = true; })},
      {{"--help"}, 0, Want([](Options& o) { o.help = true; })},
      {{"--version"}, 0, Want([](Options& o) { o.version = true; })},
      {{"-check-exist=maybe", "t.json"}, 2, Want()},
      {{"-x", "t.json"}, 2, Want()},
      {{"---check-exist"}, 2, Want()},
      {{"--max-delete"}, 2, Want()},
      {{"--max-delete=-1", "t.json"}, 2, Want()},
      {{"--max-delete", "many", "t.json"}, 2, Want()},
  };
  for (auto& tc : cases) {
    Options o;
    std::string err;
    int st = ParseOptions("kestro", tc.argv, &o, &err);
    std::string where = tc.argv.empty() ? "(none)" : tc.argv[0];
    EXPECT_EQ(st, tc.status) << where;
    if (st == 0) {
      EXPECT_EQ(o.checkExist, tc.want.checkExist) << where;
      EXPECT_EQ(o.dryRun, tc.want.dryRun) << where;
      EXPECT_EQ(o.progress, tc.want.progress) << where;
      EXPECT_EQ(o.help, tc.want.help) << where;
      EXPECT_EQ(o.version, tc.want.version) << where;
      EXPECT_EQ(o.maxDelete, tc.want.maxDelete) << where;
      EXPECT_EQ(o.args, tc.want.args) << where;
    } else {
      EXPECT_NE(err.find("Usage of kestro:\n  -check-exist\n"), std::string::npos) << err;
    }
  }
}

TEST(Usage, TextByteForByte) {
  std::string u = UsageText();
  EXPECT_TRUE(
      u.starts_with("\nUsage: kestro [--check-exist] <SyncTaskFile> \n\n--check-exist   "
                    "If check-exist, kestro won't upload same files on dest again. \n"));
  EXPECT_NE(u.find("\n{\n\t\"src\": \"/home/your/sync_dir\",\n\t\"dest\": \"vanto:access_key="),
            std::string::npos);
  EXPECT_TRUE(
      u.ends_with("\t\"deletable\": 0,\n\t\"debug_level\": 1\n}\n\nBuildVersion:\n"
                  "  kestro v3.0.20150529\n"));
}

}  // namespace
}  // namespace kestro::cli
