// Ignore files: the line reader, the pattern check and conversion, and
// matching. The first line of the input is a path to match; the rest is
// the ignore file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ignore/ignore.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string name = nl == std::string::npos ? text : text.substr(0, nl);
  std::string file = nl == std::string::npos ? "" : text.substr(nl + 1);
  bool m = false;
  (void)ignore::ShellMatch(name, file.substr(0, 64), &m);
  io::StringReader r(file);
  std::vector<std::string> lines;
  if (ignore::ReadLines(r, 0, &lines)) return 0;
  std::unique_ptr<ignore::Ignore> ign;
  if (ignore::NewIgnore("/r", lines, &ign)) return 0;
  (void)ign->Match("/r/" + name, &m);
  (void)ign->Match("/r", &m);
  return 0;
}
