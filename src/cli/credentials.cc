#include "cli/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "stg/vanto/vanto.h"

namespace kestro::cli {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The checks use fstat on the descriptor, so they hold for the very file that is read even if the
// name is replaced meanwhile. O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK
// keeps a FIFO from stalling the open. Mode 0640 fails, since 0640 & 077 is 040; 0600 passes.
errors::Error ReadFile(const std::string& file, vanto::Credentials* c) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return errors::New(fmt::format("credentials file {}: {}", file, std::strerror(errno)));
  struct stat st;
  std::string text;
  errors::Error err;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = errors::New(fmt::format("credentials file {}: not a regular file", file));
  } else if ((st.st_mode & 077) != 0) {
    err = errors::New(fmt::format(
        "credentials file {}: permissions {:04o} are too open; it must be readable by its "
        "owner only (chmod 600 {})",
        file, st.st_mode & 07777, file));
  } else if (st.st_uid != ::geteuid()) {
    err = errors::New(fmt::format("credentials file {}: owned by another user", file));
  } else if (st.st_size > 64 * 1024) {
    err = errors::New(fmt::format("credentials file {}: larger than 64 KiB", file));
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    if (n < 0) err = errors::New(fmt::format("credentials file {}: {}", file, std::strerror(errno)));
  }
  ::close(fd);
  if (err) return err;
  return ParseCredentials(text, file, c);
}

}  // namespace

// Both keys in c must be empty on entry, because a filled one counts as given twice. After an
// error c may hold one of them.
errors::Error ParseCredentials(const std::string& text, const std::string& file,
                               vanto::Credentials* c) {
  size_t lineNo = 0, start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // One past the end stops the loop after the last line, with or without a final newline.
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    lineNo++;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first "=", so a value may contain more of them. A line without one gets an
    // empty name and ends in the "expected" error.
    size_t eq = line.find('=');
    std::string name = eq == std::string::npos ? "" : Trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    std::string* slot = name == "access_key" ? &c->AccessKey
                        : name == "secret_key" ? &c->SecretKey
                                               : nullptr;
    if (slot != nullptr) {
      // Neither the value nor the line is echoed: either may be a secret.
      if (!slot->empty())
        return errors::New(fmt::format("credentials file {}, line {}: a second {} (give it once)",
                                       file, lineNo, name));
      if (value.find_first_of(" \t#") != std::string::npos)
        return errors::New(fmt::format(
            "credentials file {}, line {}: {} holds a blank or \"#\" (a comment goes on a line "
            "of its own; keys hold neither)",
            file, lineNo, name));
      *slot = value;
    } else {
      // The line is not quoted: it may hold a secret.
      return errors::New(fmt::format(
          "credentials file {}, line {}: expected \"access_key = ...\" or \"secret_key = ...\"",
          file, lineNo));
    }
  }
  // Also catches a key given with nothing after its "=".
  if (c->AccessKey.empty() || c->SecretKey.empty())
    return errors::New(
        fmt::format("credentials file {}: needs both access_key and secret_key", file));
  return {};
}

errors::Error LoadCredentials(const std::string& file, vanto::Credentials* keys) {
  vanto::Credentials c;
  if (!file.empty()) {
    if (errors::Error err = ReadFile(file, &c)) return err;
  } else {
    const char* ak = std::getenv("KESTRO_ACCESS_KEY");
    const char* sk = std::getenv("KESTRO_SECRET_KEY");
    c.AccessKey = ak ? ak : "";
    c.SecretKey = sk ? sk : "";
    if (c.AccessKey.empty() != c.SecretKey.empty())
      return errors::New("KESTRO_ACCESS_KEY and KESTRO_SECRET_KEY must be set together");
  }
  *keys = std::move(c);
  return {};
}

}  // namespace kestro::cli
