// Ignore rules: each line of an ignore file is a shell-like pattern that is
// converted once into a regular expression and then searched in every
// walked path (relative to the rules' root, with a leading "/"). Lines
// starting with "!" are negations and win over every ignore pattern.
// A built matcher is read-only and may be used from several threads.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "io/io.h"

namespace kestro::ignore {

using errors::Error;

// "the path is not under root path"
Error EPath();

class Ignore {
 public:
  std::string Root;

  // Whether `path` (absolute, under Root) is ignored.
  Error Match(const std::string& path, bool* matched) const;
  // `path` relative to Root with a leading "/".
  Error abs(const std::string& path, std::string* rel) const;

 private:
  friend Error NewIgnore(const std::string&, const std::vector<std::string>&,
                         std::unique_ptr<Ignore>*, size_t*);
  // All patterns of a kind searched in one pass, however many there are.
  std::unique_ptr<RE2::Set> patterns_, negations_;
};

// The most patterns one set of rules may hold (ten thousand take about
// 36 MB to match in one pass; many more would not fit a small machine),
// and the memory their matcher may take.
constexpr size_t kMaxPatterns = 10000;
constexpr int64_t kMatcherMemory = 48 << 20;

// Reads the file `fname` and builds the rules of `root`, followed by the
// patterns `extra` (given on the command line, say). A fault in the file
// is named by its line number and kind, never by the line's text (the
// file may be a private one a link led to).
Error New(const std::string& root, const std::string& fname, std::unique_ptr<Ignore>* out,
          const std::vector<std::string>& extra = {});
// The patterns of ignore-file lines: blanks trimmed, empty lines and
// comments dropped.
std::vector<std::string> PatternLines(const std::vector<std::string>& lines);
// The rules of `patterns`; on a bad pattern, `*bad` (when given) is its
// index.
Error NewIgnore(const std::string& root, const std::vector<std::string>& patterns,
                std::unique_ptr<Ignore>* out, size_t* bad = nullptr);

// The regular expression text of one pattern line.
std::string patternConvert(const std::string& pattern);
std::string replace(const std::string& s);

// Shell-style file-name matching ("*", "?", "[...]", backslash escapes);
// malformed patterns fail with "syntax error in pattern" as soon as the
// match reaches the malformed part.
Error ShellMatch(std::string_view pattern, std::string_view name, bool* matched);
Error ErrBadPattern();

// Lines of a stream, without their "\n" or "\r\n". A line that does not fit
// the buffer (lineLenMax, at least 16; 4096 when lineLenMax <= 0) fails
// with "Line length Exceeded" as soon as it is seen, unless it is a comment
// (its first non-blank character "#"), which is kept cut; a stream of more than
// kMaxFileSize bytes fails too. ReadFileLines refuses anything but a
// regular file (a FIFO or a device) without blocking on it. The text must
// be UTF-8 without NUL bytes (a leading UTF-8 mark is dropped): see
// CheckText.
inline constexpr size_t kMaxFileSize = 1 << 20;
// Makes the lines read as their author meant: UTF-8 marks at the start of
// a line are dropped (files joined by cat keep one per file), and a lone
// carriage return ends a line. Refuses, naming the line, what cannot be
// read so: UTF-16, NUL bytes, text that is not UTF-8, and in a pattern an
// invisible character (zero-width, bidirectional controls, a mark within
// the text) or a no-break or other wide space at either end, which the
// author cannot see and which would match no file as written.
Error CheckText(std::vector<std::string>* lines);
Error ReadLines(io::Reader& r, int lineLenMax, std::vector<std::string>* lines);
Error ReadFileLines(const std::string& fname, int lineLenMax, std::vector<std::string>* lines);

}  // namespace kestro::ignore
