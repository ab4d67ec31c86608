/*
 * Cleans paths by text alone, splitting at "/" and keeping a stack of elements; Join and CleanPath
 * put a path together and pass it through Clean. The system is asked only for the working
 * directory, when CleanPath gets a relative or empty file.
 */
#include "pathutil/pathutil.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestro::pathutil {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." with nothing to remove is kept in a relative path and dropped in a rooted one:
      // "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// A name starting with "/" still lands under dir, but ".." can climb out of it: "/d" and "../x"
// give "/x".
std::string Join(std::string_view dir, std::string_view name) {
  std::string s(dir);
  s += '/';
  s += name;
  return Clean(s);
}

errors::Error CleanPath(const std::string& file, std::string* out) {
  if (!file.empty() && file[0] == '/') {
    *out = Clean(file);
    return {};
  }
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small, so it doubles and tries again; on other failures *out
  // stays untouched.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      errors::Error err = errors::MakePathError("getwd", ".", errno);
      return errors::Info(err, "CleanPath failed:", file).Detail(err);
    }
    buf.resize(buf.size() * 2);
  }
  *out = file.empty() ? Clean(buf.data()) : Join(buf.data(), file);
  return {};
}

}  // namespace kestro::pathutil
