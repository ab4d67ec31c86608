#include "ignore/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pathutil/pathutil.h"

namespace kestro::ignore {
namespace {

// Markers that replace puts in for the stars. They hold doubled slashes, so they stay distinct
// from pattern text only after Clean has collapsed such slashes there.
const std::string STAR = "//.//";
const std::string STAR_2 = STAR + STAR;
const std::string SLASH_STAR = "//+//";

// The search goes on behind the inserted text, so a `to` that contains `from` cannot loop. `from`
// must not be empty, or the search would never end.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Error Invalid(const std::string& line, const std::string& why) {
  return errors::New(fmt::format("{} invalid: {}", line, why));
}

}  // namespace

Error EPath() {
  static const Error e = errors::New("the path is not under root path");
  return e;
}

std::string replace(const std::string& in) {
  std::string s = pathutil::Clean(in);
  // Escaped stars go first: their marker holds no '*', so the next pass leaves them alone and they
  // end as a literal "\*".
  ReplaceAll(s, "\\*", SLASH_STAR);
  ReplaceAll(s, "*", STAR);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // The pair is tried before the single marker; otherwise "**" would come out as two "[^/]*" and
    // could not cross a slash.
    if (s.compare(i, STAR_2.size(), STAR_2) == 0) {
      out += ".*";
      i += STAR_2.size();
    } else if (s.compare(i, STAR.size(), STAR) == 0) {
      out += "[^/]*";
      i += STAR.size();
    } else if (s.compare(i, SLASH_STAR.size(), SLASH_STAR) == 0) {
      out += "\\*";
      i += SLASH_STAR.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string patternConvert(const std::string& pattern) {
  std::string r;
  for (char c : pattern) {
    if (c == '.' || c == '$' || c == '+') r += '\\';
    r += c;
  }
  std::string s;
  if (!r.empty() && r[0] == '/') {
    s = "\\A" + r;
    s += s.back() == '/' ? "**" : "(/**)?";
  } else if (!r.empty() && r.back() == '/') {
    s = "(**/)?" + r + "**";
  } else {
    s = "(**/)?" + r + "(/**)?";
  }
  return replace(s);
}

Error NewIgnore(const std::string& root, const std::vector<std::string>& patterns,
                std::unique_ptr<Ignore>* out, size_t* bad) {
  auto ign = std::make_unique<Ignore>();
  if (Error err = pathutil::CleanPath(root, &ign->Root)) return err;
  if (patterns.size() > kMaxPatterns)
    return errors::New(fmt::format("{} patterns; at most {} are taken", patterns.size(),
                                   kMaxPatterns));
  RE2::Options opts;
  opts.set_log_errors(false);
  // Paths are bytes, not always UTF-8 ("\xffz.log" must match "/*.log").
  opts.set_encoding(RE2::Options::EncodingLatin1);
  // The budget is halved because the plain and the negated set each get their own matcher.
  opts.set_max_mem(kMatcherMemory / 2);
  ign->patterns_ = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  ign->negations_ = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  size_t plain = 0, negated = 0;
  for (size_t i = 0; i < patterns.size(); i++) {
    const std::string& line = patterns[i];
    // Set before the pattern is tried, so a failure in this loop leaves the index of the culprit.
    if (bad) *bad = i;
    bool m;
    // Only the error counts here: a malformed pattern is refused before conversion, and the match
    // result is dropped.
    if (Error err = ShellMatch(line, "test", &m)) return Invalid(line, err.Message());
    std::string expr;
    bool negation = false;
    if (line[0] == '!') {
      negation = true;
      expr = patternConvert(line.substr(1));
    } else if (line.size() >= 2 && line[0] == '\\' && line[1] == '!') {
      expr = patternConvert(line.substr(1));
    } else {
      expr = patternConvert(line);
    }
    std::string why;
    if ((negation ? ign->negations_ : ign->patterns_)->Add(expr, &why) < 0)
      return Invalid(line, why);
    (negation ? negated : plain)++;
  }
  // One past the end: a compile failure below belongs to no single pattern.
  if (bad) *bad = patterns.size();
  // An empty set does not compile: no set is then no pattern.
  if (plain == 0) ign->patterns_.reset();
  else if (!ign->patterns_->Compile()) return errors::New("the patterns take too much memory");
  if (negated == 0) ign->negations_.reset();
  else if (!ign->negations_->Compile()) return errors::New("the patterns take too much memory");
  *out = std::move(ign);
  return {};
}

std::vector<std::string> PatternLines(const std::vector<std::string>& lines) {
  std::vector<std::string> patterns;
  for (auto& l : lines) {
    std::string t = TrimSpace(l);
    if (t.empty() || t[0] == '#') continue;
    patterns.push_back(std::move(t));
  }
  return patterns;
}

Error New(const std::string& root, const std::string& fname, std::unique_ptr<Ignore>* out,
          const std::vector<std::string>& extra) {
  std::vector<std::string> lines;
  if (Error err = ReadFileLines(fname, 0, &lines)) return err;
  std::vector<std::string> patterns;
  // Runs parallel to the patterns taken from the file and holds their 1-based line numbers, since
  // skipped lines shift the indexes.
  std::vector<size_t> lineOf;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string t = TrimSpace(lines[i]);
    if (t.empty() || t[0] == '#') continue;
    patterns.push_back(std::move(t));
    lineOf.push_back(i + 1);
  }
  patterns.insert(patterns.end(), extra.begin(), extra.end());
  size_t bad = 0;
  Error err = NewIgnore(root, patterns, out, &bad);
  if (!err || bad >= patterns.size()) return err;
  // The kind of fault only: "x[abc invalid: missing ]: [abc" becomes
  // "missing ]".
  std::string why = err.Message();
  // 10 is the length of " invalid: ", the separator that Invalid writes.
  if (auto at = why.find(" invalid: "); at != std::string::npos) why = why.substr(at + 10);
  if (auto colon = why.find(':'); colon != std::string::npos) why.resize(colon);
  if (bad < lineOf.size()) return errors::New(fmt::format("line {}: {}", lineOf[bad], why));
  // Extra patterns follow those of the file: with 3 from the file, index 4 is filter 2.
  return errors::New(fmt::format("filter {}: {}", bad - lineOf.size() + 1, why));
}

Error Ignore::abs(const std::string& path, std::string* rel) const {
  if (path.compare(0, Root.size(), Root) != 0) return EPath();
  std::string under = "/";
  under.append(path, Root.size());
  *rel = pathutil::Clean(under);
  return {};
}

Error Ignore::Match(const std::string& path, bool* matched) const {
  *matched = false;
  // Without rules nothing is ignored, and the path is not even compared with Root.
  if (!negations_ && !patterns_) return {};
  std::string rel;
  if (Error err = abs(path, &rel)) return err;
  // A search that runs out of memory has not said "no": the path is then
  // taken as ignored rather than sent.
  RE2::Set::ErrorInfo info{};
  if (negations_) {
    if (negations_->Match(rel, nullptr, &info)) return {};
    if (info.kind != RE2::Set::kNoError) {
      *matched = true;
      return errors::New("the ignore rules could not be searched");
    }
  }
  if (patterns_) {
    if (patterns_->Match(rel, nullptr, &info)) {
      *matched = true;
      return {};
    }
    if (info.kind != RE2::Set::kNoError) {
      *matched = true;
      return errors::New("the ignore rules could not be searched");
    }
  }
  return {};
}

Error ErrTooLarge() {
  static const Error e = errors::New("ignore file too large (more than 1 MiB)");
  return e;
}

namespace {

// Whether `s` is well-formed UTF-8 (shortest forms, no surrogates).
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    // C0 and C1 could only start overlong forms, and F5 upwards would pass 0x10FFFF; like stray
    // continuation bytes they get length 0.
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Two-byte forms need no check, as C2 already yields at least 0x80. E0 80 80 fails as
    // overlong, ED A0 80 as the surrogate 0xD800.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The code point of the UTF-8 sequence at s[i] (valid text) and its length.
uint32_t CodePointAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  uint32_t cp = *len == 1 ? c : *len == 2 ? c & 0x1F : *len == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < *len && i + k < s.size(); k++)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// A character nobody sees, which would make a pattern match nothing the
// author meant: its name, or nullptr.
const char* Invisible(uint32_t cp) {
  switch (cp) {
    case 0x00AD: return "SOFT HYPHEN";
    case 0x061C: return "ARABIC LETTER MARK";
    case 0x180E: return "MONGOLIAN VOWEL SEPARATOR";
    case 0x200B: return "ZERO WIDTH SPACE";
    case 0x200C: return "ZERO WIDTH NON-JOINER";
    case 0x200D: return "ZERO WIDTH JOINER";
    case 0x200E: return "LEFT-TO-RIGHT MARK";
    case 0x200F: return "RIGHT-TO-LEFT MARK";
    case 0x2028: return "LINE SEPARATOR";
    case 0x2029: return "PARAGRAPH SEPARATOR";
    case 0x2060: return "WORD JOINER";
    case 0xFEFF: return "BYTE ORDER MARK";
    default: break;
  }
  if (cp >= 0x202A && cp <= 0x202E) return "bidirectional control";
  if (cp >= 0x2061 && cp <= 0x2069) return "invisible format character";
  return nullptr;
}

// A blank other than the ASCII ones, which trimming does not take away.
bool WideBlank(uint32_t cp) {
  return cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

Error CheckText(std::vector<std::string>* lines) {
  // Read as bytes, another encoding would match other names than the user
  // wrote, and files meant to stay would go out.
  if (!lines->empty() && ((*lines)[0].starts_with("\xFF\xFE") || (*lines)[0].starts_with("\xFE\xFF")))
    return errors::New("the file is UTF-16 text; save it as UTF-8");
  // Line ends of old Macs: a lone carriage return ends a line too.
  std::vector<std::string> split;
  for (const std::string& l : *lines) {
    size_t start = 0;
    for (size_t cr = l.find('\r'); cr != std::string::npos; cr = l.find('\r', start)) {
      if (cr + 1 == l.size()) break;  // "\r\n": trimmed with the blanks
      split.push_back(l.substr(start, cr - start));
      start = cr + 1;
    }
    split.push_back(l.substr(start));
  }
  lines->swap(split);
  for (size_t i = 0; i < lines->size(); i++) {
    std::string& l = (*lines)[i];
    // Marks that editors put first, once per file joined (cat a b): no
    // part of a pattern.
    while (l.starts_with(kBom)) l.erase(0, kBom.size());
    if (l.find('\0') != std::string::npos)
      return errors::New(fmt::format("line {} holds a NUL byte (UTF-16 text?); save the file "
                                     "as UTF-8",
                                     i + 1));
    if (!ValidUtf8(l))
      return errors::New(fmt::format("line {} is not UTF-8 text (Latin-1?); save the file as "
                                     "UTF-8",
                                     i + 1));
    const std::string t = TrimSpace(l);
    if (t.empty() || t[0] == '#') continue;
    // What the author cannot see would make the pattern match other names
    // than those written: refused, never silently matching nothing.
    uint32_t first = 0, last = 0;
    for (size_t k = 0; k < t.size();) {
      size_t len = 1;
      uint32_t cp = CodePointAt(t, k, &len);
      if (k == 0) first = cp;
      last = cp;
      if (const char* name = Invisible(cp))
        return errors::New(fmt::format("line {} holds an invisible character (U+{:04X} {}); "
                                       "write the pattern without it",
                                       i + 1, cp, name));
      k += len;
    }
    if (WideBlank(first) || WideBlank(last))
      return errors::New(fmt::format("line {} {} with a no-break or other wide space (U+{:04X}), "
                                     "which trimming keeps; remove it",
                                     i + 1, WideBlank(last) ? "ends" : "starts",
                                     WideBlank(last) ? last : first));
  }
  return {};
}

Error ReadLines(io::Reader& r, int lineLenMax, std::vector<std::string>* lines) {
  // This is a buffer size, not a line length: the default 4096 admits lines of 4095 bytes, and a
  // limit of 10 is raised to 16, which admits 15.
  const size_t bufSize = lineLenMax <= 0 ? 4096 : static_cast<size_t>(std::max(lineLenMax, 16));
  // Read a block at a time and keep only the line being assembled, so a
  // stream without end (a link to /dev/zero) fails within one buffer.
  std::vector<std::string> out;
  std::string line;
  char buf[4096];
  size_t total = 0;
  // A comment is no pattern: its length does not matter. Only its start is
  // kept.
  auto isComment = [&] {
    size_t b = line.find_first_not_of(" \t");
    return b != std::string::npos && line[b] == '#';
  };
  for (;;) {
    size_t got = 0;
    if (Error err = r.Read(buf, sizeof buf, &got)) return err;
    if (got == 0) break;
    total += got;
    // Checked per block before its bytes are split; an input of exactly kMaxFileSize still passes.
    if (total > kMaxFileSize) return ErrTooLarge();
    for (size_t i = 0; i < got; i++) {
      if (buf[i] != '\n') {
        // The line so far plus its coming end must fit the buffer.
        if (line.size() + 2 > bufSize) {
          if (isComment()) continue;
          return errors::New("Line length Exceeded");
        }
        line += buf[i];
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(std::move(line));
      // A moved-from string has no specified content, so it is emptied before the next line.
      line.clear();
    }
  }
  // A last line without a newline still counts, while a final newline adds no empty line.
  if (!line.empty()) out.push_back(std::move(line));
  // The caller's list is assigned only after this check, so a failure leaves it untouched.
  if (Error err = CheckText(&out)) return err;
  *lines = std::move(out);
  return {};
}

Error ReadFileLines(const std::string& fname, int lineLenMax, std::vector<std::string>* lines) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(fname.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::MakePathError("open", fname, errno);
  io::FileReader f(fd, fname);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::MakePathError("stat", fname, errno);
  // fstat looks at the opened descriptor, so the check and the read concern the same file; a link
  // to a device is refused here, before any read.
  if (!S_ISREG(st.st_mode)) return errors::New(fname + " is not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return ReadLines(f, lineLenMax, lines);
}

}  // namespace kestro::ignore
