/*
 * Cleans the path, then examines its leading parts from the root down with lstat, which reports on
 * a link itself rather than its target. The first link that fails the ownership and directory test
 * ends the walk with an error.
 */
#include "pathutil/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include "pathutil/pathutil.h"

namespace kestro::pathutil {

errors::Error CheckLinksTrusted(const std::string& path) {
  const std::string clean = Clean(path);
  if (clean.empty() || clean[0] != '/') return {};
  const uid_t me = ::geteuid();
  // For "/tmp/l/x" the parts are "/tmp", "/tmp/l" and, in the npos round, the whole path.
  for (size_t slash = clean.find('/', 1);; slash = clean.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? clean : clean.substr(0, slash);
    struct stat link;
    if (::lstat(prefix.c_str(), &link) != 0) return {};
    if (S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0) {
      // Keeps at least one character, so a link directly under the root, such as "/l", has "/" as
      // its directory.
      const std::string dir = prefix.substr(0, std::max<size_t>(prefix.rfind('/'), 1));
      struct stat holder;
      if (::stat(dir.c_str(), &holder) == 0 && (holder.st_mode & (S_ISVTX | S_IWOTH)))
        return errors::New(fmt::format(
            "refusing to follow the link {}: it belongs to another user (uid {}) and stands in "
            "{}, which others may write to; name the directory it leads to instead",
            prefix, link.st_uid, dir));
    }
    if (slash == std::string::npos) return {};
  }
}

}  // namespace kestro::pathutil
