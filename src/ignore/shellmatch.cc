// Shell-style pattern matching. The match stops as soon as the result is
// decided, so a malformed part after the first decisive difference is not
// reported.
#include "ignore/ignore.h"

namespace kestro::ignore {
namespace {

// One UTF-8 code point at the front of s; invalid bytes decode as U+FFFD
// of length 1 (reported through `bad`).
char32_t DecodeRune(std::string_view s, size_t* n, bool* bad = nullptr) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (bad) *bad = false;
  if (s.empty()) {
    *n = 0;
    return 0xFFFD;
  }
  unsigned char c = b(0);
  if (c < 0x80) {
    *n = 1;
    return c;
  }
  int len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || s.size() < static_cast<size_t>(len)) {
    *n = 1;
    if (bad) *bad = true;
    return 0xFFFD;
  }
  // The mask strips the length bits of the lead byte, and each further byte adds six bits: C3 A9
  // gives 3, then 3 << 6 | 0x29 = U+00E9.
  char32_t r = c & (0x7F >> len);
  for (int i = 1; i < len; i++) {
    if ((b(i) & 0xC0) != 0x80) {
      *n = 1;
      if (bad) *bad = true;
      return 0xFFFD;
    }
    r = (r << 6) | (b(i) & 0x3F);
  }
  // A longer encoding of a smaller number is refused, so E0 80 AF does not decode to "/".
  // Surrogates and numbers above U+10FFFF are refused here too.
  bool overlong = (len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
                  (r >= 0xD800 && r <= 0xDFFF);
  if (overlong) {
    *n = 1;
    if (bad) *bad = true;
    return 0xFFFD;
  }
  *n = static_cast<size_t>(len);
  return r;
}

// Cuts the next piece off the front of `pattern`: leading stars, which count as one, then the text
// up to the next star outside brackets. "a*b" gives "a" without a star, then "b" with one.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      // An escaped character is stepped over, so "\*" does not end the piece and "\[" opens no
      // class. A final backslash stays in the piece for MatchChunk to refuse.
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Reads one end of a range in a class. Success guarantees that something follows in `chunk`, since
// a class still needs its "]"; MatchChunk relies on that when it looks for "-" without checking
// for an empty chunk.
Error GetEsc(std::string_view& chunk, char32_t* r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return ErrBadPattern();
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return ErrBadPattern();
  }
  size_t n;
  bool bad;
  *r = DecodeRune(chunk, &n, &bad);
  chunk.remove_prefix(n);
  if (bad || chunk.empty()) return ErrBadPattern();
  return {};
}

// Matches chunk against the front of s; on success *rest is what is left.
Error MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* ok) {
  *ok = false;
  while (!chunk.empty()) {
    // The name ran out first: a mismatch, even if the rest of the chunk is malformed.
    if (s.empty()) return {};
    switch (chunk[0]) {
      case '[': {
        size_t n;
        char32_t r = DecodeRune(s, &n);
        s.remove_prefix(n);
        chunk.remove_prefix(1);
        if (chunk.empty()) return ErrBadPattern();
        bool negated = chunk[0] == '^';
        if (negated) chunk.remove_prefix(1);
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A "]" closes the class only after one range has been read; before that it falls
          // through to GetEsc, which refuses it.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (Error err = GetEsc(chunk, &lo)) return err;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (Error err = GetEsc(chunk, &hi)) return err;
          }
          // No early exit on a hit, because the rest of the class must still be consumed and
          // checked.
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) return {};
        break;
      }
      case '?': {
        if (s[0] == '/') return {};
        size_t n;
        // Takes a whole code point, so "?" covers a two-byte letter.
        DecodeRune(s, &n);
        s.remove_prefix(n);
        chunk.remove_prefix(1);
        break;
      }
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ErrBadPattern();
        [[fallthrough]];
      default:
        if (chunk[0] != s[0]) return {};
        s.remove_prefix(1);
        chunk.remove_prefix(1);
    }
  }
  *rest = s;
  *ok = true;
  return {};
}

}  // namespace

Error ErrBadPattern() {
  static const Error e = errors::New("syntax error in pattern");
  return e;
}

// Works piece by piece: a piece must match at the front of `name`, or, after a star, at the first
// later place where it fits.
Error ShellMatch(std::string_view pattern, std::string_view name, bool* matched) {
  *matched = false;
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) {
      *matched = name.find('/') == std::string_view::npos;
      return {};
    }
    std::string_view t;
    bool ok;
    Error err = MatchChunk(chunk, name, &t, &ok);
    // The last piece must also use up the name; an earlier one may leave a rest for the pieces to
    // come.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (err) return err;
    bool advanced = false;
    if (star) {
      // Lets the star take i + 1 bytes, but never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        Error e2 = MatchChunk(chunk, name.substr(i + 1), &t, &ok);
        if (ok) {
          // For "*b" on "abcb" the first b leaves "cb", so the search goes on to the final b.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (e2) return e2;
      }
    }
    if (!advanced) return {};
  }
  *matched = name.empty();
  return {};
}

}  // namespace kestro::ignore
