/*
 * Reads a task file, JSON that may carry # comments, into a Task. LoadFile fetches the text;
 * DecodeTask cuts the comments, rejects text that is empty or nested too deep, parses it, and
 * sends each key to a Decode helper for its type. The helpers return an empty Error on success and
 * leave the target alone for null, so that null means the default. Values gather in a local Task
 * that replaces the caller's at the very end, so a failed decode leaves the caller's unchanged.
 * ExpandHome works on path texts separately and is not called by the decoding.
 */
#include "cli/task.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "io/io.h"

namespace kestro::cli {

// Cuts the line at the first # outside a text by counting quotes: an odd count means inside. In
// "a#b": 1 # note, the first # is met after one quote and kept, the second after two and ends the
// line.
std::string trimCommentsLine(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  int quotes = 0;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
      out += c;
      out += line[i + 1];
      i++;
      continue;
    }
    if (c == '"') {
      quotes++;
    } else if (c == '#' && quotes % 2 == 0) {
      break;
    }
    out += c;
  }
  return out;
}

// Works line by line, so the quote count starts anew on each; a JSON text cannot span lines, and
// an unclosed quote spoils no more than its own line.
std::string trimComments(const std::string& data) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    out += trimCommentsLine(data.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    // Line breaks are kept even where a whole line was a comment, so the line numbers in the
    // parser's complaints match the file.
    out += '\n';
    start = nl + 1;
  }
  return out;
}

namespace {

// Changes ASCII letters alone, so matching keys does not depend on the locale.
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What a value is, for messages: "a boolean (true)", "a text ("1")".
std::string Got(const nlohmann::json& v) {
  // With the replace handler, bytes that are not valid UTF-8 are substituted; the default handler
  // would throw while an error message is being built.
  std::string shown = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Keeps messages short: 37 bytes and three dots make 40 at most.
  if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return "a boolean (" + shown + ")";
    case nlohmann::json::value_t::string: return "a text (" + shown + ")";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_float: return "a fraction (" + shown + ")";
    default: return "a number (" + shown + ")";
  }
}

Error DecodeString(const nlohmann::json& v, const char* key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return errors::New(fmt::format("\"{}\" takes a text in double quotes, not {}", key, Got(v)));
  *out = v.get<std::string>();
  // A path or description cut at the NUL would name something else.
  if (out->find('\0') != std::string::npos)
    return errors::New(fmt::format("\"{}\" holds a NUL character; it takes a text without one",
                                   key));
  return {};
}

Error DecodeInt(const nlohmann::json& v, const char* key, int64_t* out,
                const char* accepts = "a whole number") {
  // The default stays in *out, so a caller that checks a range afterwards may be looking at a
  // value the file never gave.
  if (v.is_null()) return {};
  // The parser stores whole numbers without a sign as unsigned, up to the 64-bit limit.
  // 9223372036854775808 is one past INT64_MAX and would turn negative in the int64_t, so it is
  // refused; -5 is stored signed and passes. A number written as 1.0 is a fraction to the parser
  // and refused too.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
    *out = v.get<int64_t>();
    return {};
  }
  return errors::New(fmt::format("\"{}\" takes {}, not {}", key, accepts,
                                 v.is_number_integer() ? "a number that large" : Got(v)));
}

// One pattern or a list of them.
Error DecodePatterns(const nlohmann::json& v, const char* key, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  std::vector<nlohmann::json> items;
  // A single pattern becomes a list of one, so both forms go through the same checks.
  if (v.is_array()) items.assign(v.begin(), v.end());
  else items.push_back(v);
  for (auto& item : items) {
    // The explicit length 2 is needed to search for the NUL, which would otherwise end the literal
    // after the line break. An empty pattern is refused as well, alone or in a list.
    if (!item.is_string() || item.get<std::string>().empty() ||
        item.get<std::string>().find_first_of(std::string("\n\0", 2)) != std::string::npos)
      return errors::New(fmt::format(
          "\"{}\" takes a pattern or a list of patterns (texts of one line), not {}", key,
          Got(item)));
    out->push_back(item.get<std::string>());
  }
  return {};
}

Error DecodeRate(const nlohmann::json& v, const char* key, int64_t* out) {
  if (v.is_null()) return {};
  // A bare number is turned back into its text, so 500 and "500" both go through ParseRate and
  // follow the same rules. Other types become an empty text, which is refused below.
  std::string text = v.is_string() ? v.get<std::string>()
                     : v.is_number() ? v.dump()
                                     : "";
  if (text.empty() || !ParseRate(text, out))
    return errors::New(fmt::format(
        "\"{}\" takes a rate such as \"500K\" or \"4M\" (bytes a second; 0 for none), not {}",
        key, Got(v)));
  return {};
}

// The decoder's complaint as a sentence: where, and what it found.
std::string SyntaxError(const std::string& what) {
  static const std::string kAt = "parse error at ";
  std::string where, why = what;
  if (auto at = what.find(kAt); at != std::string::npos) {
    auto colon = what.find(": ", at);
    where = what.substr(at + kAt.size(), colon - at - kAt.size());
    why = colon == std::string::npos ? "" : what.substr(colon + 2);
  }
  if (auto dash = why.find(" - "); dash != std::string::npos) why = why.substr(dash + 3);
  std::string hint;
  // The order matters: "unexpected '}'" contains "expected '}'", so the test for a missing comma
  // must come last or it would also catch a comma too many.
  if (why.find("unexpected '}'") != std::string::npos ||
      why.find("unexpected ']'") != std::string::npos)
    hint = " (a comma after the last entry?)";
  else if (why.find("unexpected end of input") != std::string::npos)
    hint = " (a closing \"}\" or quote missing?)";
  else if (why.find("invalid literal") != std::string::npos)
    hint = " (a text without double quotes?)";
  else if (why.find("expected '}'") != std::string::npos)
    hint = " (a comma missing between two entries?)";
  return "the task file is not valid JSON" + (where.empty() ? "" : " at " + where) + ": " + why +
         hint;
}

// Bounds the recursion of the code that handles parsed values; DecodeTask refuses deeper text
// before parsing it.
constexpr int kMaxNesting = 32;

// The deepest nesting of brackets outside strings, counted up to just past
// kMaxNesting.
int NestingDepth(const std::string& text) {
  // Scans with a counter instead of recursion, so text of any depth can be measured. A surplus
  // closing bracket can take the count below zero, which does no harm because the parser rejects
  // such text at that bracket.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the text and brackets after it are still
      // taken as part of it.
      if (c == '\\') i++;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // The answer is already "too deep", so the rest of the text need not be read; the result is
      // then 33.
      if (deepest > kMaxNesting) break;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return deepest;
}

// A number of seconds (fractions allowed), from 0 to a day, as milliseconds.
Error DecodeSeconds(const nlohmann::json& v, const char* key, int64_t* ms) {
  if (v.is_null()) return {};
  if (!v.is_number())
    return errors::New(fmt::format("\"{}\" must be a number of seconds, not {}", key,
                                   v.type_name()));
  double secs = v.get<double>();
  // Written as a negated range so that a value which compares false with everything, NaN, is
  // refused too. What passes is rounded to the nearest millisecond: 1.5 gives 1500, and 0.0016
  // gives 1.6 + 0.5, cut to 2.
  if (!(secs >= 0 && secs <= 86400))
    return errors::New(fmt::format("\"{}\" must be from 0 to 86400 seconds, not {}", key,
                                   v.dump()));
  *ms = static_cast<int64_t>(secs * 1000 + 0.5);
  return {};
}

}  // namespace

Error LoadFile(Task* conf, const std::string& confName) {
  // A task is a few lines: a FIFO or /dev/zero must not hang the run or
  // fill its memory.
  std::string text;
  // The limit passed is 1 << 20, that is 1048576 bytes. If reading fails, conf is not touched.
  if (Error err = io::ReadSmallFile(confName, 1 << 20, &text)) return err;
  return DecodeTask(text, conf);
}

// The checks run in a fixed order: empty text, nesting, syntax, keys given twice, and that the
// whole is an object. Each later step counts on the earlier ones, and the first complaint is the
// one returned.
Error DecodeTask(const std::string& data, Task* conf) {
  std::string text = trimComments(data);
  nlohmann::json j;
  // A key given twice would silently take its last value.
  std::string twice;
  std::vector<std::string> keys;
  // Called by the parser as it goes, because the finished object holds each key once and no longer
  // shows a repetition. Depth 1 is a key of the outermost object; keys further in are not
  // compared.
  auto onEvent = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && twice.empty()) {
      // Keys are matched without regard to case: "Deletable" and
      // "DELETABLE" are one key given twice.
      const std::string& given = parsed.get_ref<const std::string&>();
      // The keys are kept as they were written, so the message can quote both spellings: "Src"
      // followed by "src" is reported as one key under two names.
      for (auto& k : keys) {
        if (Lower(k) != Lower(given)) continue;
        twice = k == given ? fmt::format("\"{}\" is given twice; give each key once", k)
                           : fmt::format("\"{}\" and \"{}\" are one key (keys do not depend on "
                                         "case); give it once",
                                         k, given);
        break;
      }
      keys.push_back(given);
    }
    // Returning false would make the parser drop the value; this callback only watches.
    return true;
  };
  // The comments are already gone, so a file holding nothing but comments counts as empty here.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return errors::New("the task file is empty: it must hold one JSON object, {...}");
  // Reading and describing a value recurse once per level of nesting; a
  // task needs two or three.
  if (int depth = NestingDepth(text); depth > kMaxNesting)
    return errors::New(fmt::format("the task file nests lists or objects more than {} deep; a "
                                   "task is one object of plain values",
                                   kMaxNesting));
  try {
    j = nlohmann::json::parse(text, onEvent);
  } catch (const nlohmann::json::exception& e) {
    return errors::New(SyntaxError(e.what()));
  }
  // Reported after the parse has succeeded, so a syntax error takes precedence over a repeated
  // key.
  if (!twice.empty())
    return errors::New(twice);
  if (!j.is_object())
    return errors::New("the task file must hold one JSON object, {...}, not " + Got(j));
  Task t;
  // Exact key matches win over case-insensitive ones, as a later exact key
  // is applied after any folded key.
  for (int pass = 0; pass < 2; pass++) {
    for (auto& [k, v] : j.items()) {
      std::string lk = Lower(k);
      bool exact = lk == k;
      // The first pass takes keys with capitals and skips those already in lower case; the second
      // does the reverse. "Src" is applied in pass 0 and "dest" in pass 1, so each key is handled
      // exactly once and an unknown one is recorded once.
      if ((pass == 0) == exact) continue;
      Error err;
      if (lk == "src") err = DecodeString(v, "src", &t.SyncSrc);
      else if (lk == "dest") err = DecodeString(v, "dest", &t.SyncDest);
      else if (lk == "deletable") err = DecodeInt(v, "deletable", &t.Deletable, "0 or 1");
      else if (lk == "ignore_dir_structure")
        err = DecodeInt(v, "ignore_dir_structure", &t.IgnoreDirStructure, "0 or 1");
      else if (lk == "debug_level") {
        err = DecodeInt(v, "debug_level", &t.DebugLevel,
                        "a level from 0 to 3 (0 debug, 1 info, 2 warn, 3 error)");
        if (!err && (t.DebugLevel < 0 || t.DebugLevel > 3))
          err = errors::New(fmt::format(
              "\"debug_level\" is a level from 0 to 3 (0 debug, 1 info, 2 warn, 3 error), not {}",
              t.DebugLevel));
      }
      else if (lk == "exclude") err = DecodePatterns(v, "exclude", &t.Exclude);
      else if (lk == "include") err = DecodePatterns(v, "include", &t.Include);
      else if (lk == "bwlimit") err = DecodeRate(v, "bwlimit", &t.BwLimit);
      else if (lk == "max_delete") {
        err = DecodeInt(v, "max_delete", &t.MaxDelete, "a number of files (0 or more)");
        // A null leaves the default in place, and the default is not held to the range asked of a
        // given value; hence the test for null.
        if (!err && !v.is_null() && t.MaxDelete < 0)
          err = errors::New(
              fmt::format("\"max_delete\" must be 0 or more, not {}", t.MaxDelete));
      }
      else if (lk == "rescan_interval")
        err = DecodeInt(v, "rescan_interval", &t.RescanInterval, "a number of seconds");
      else if (lk == "delete_grace") err = DecodeSeconds(v, "delete_grace", &t.DeleteGraceMs);
      else if (lk == "settle_time") err = DecodeSeconds(v, "settle_time", &t.SettleMs);
      else if (lk == "settle_max") err = DecodeSeconds(v, "settle_max", &t.SettleMaxMs);
      else if (lk == "transfers" && v.is_string() && v.get<std::string>() == "auto")
        t.Transfers = sync::Options::kAutoWidth;
      else if (lk == "transfers") {
        // Reached by each value but the exact text "auto", which the branch above takes. Another
        // text, "Auto" included, is refused by DecodeInt, whose message names both accepted forms.
        err = DecodeInt(v, "transfers", &t.Transfers,
                        "\"auto\" or a number of files from 1 to 128");
        if (!err && !v.is_null() && (t.Transfers < 1 || t.Transfers > kMaxTransfers))
          err = errors::New(fmt::format("\"transfers\" must be \"auto\" or from 1 to {}, not {}",
                                        kMaxTransfers, t.Transfers));
      }
      else if (lk == "max_transfers")
        err = DecodeInt(v, "max_transfers", &t.MaxTransfers, "a number of files from 1 to 128");
      else if (lk == "credentials_file")
        err = DecodeString(v, "credentials_file", &t.CredentialsFile);
      else t.UnknownKeys.push_back(k);
      // Stops at the first bad value; what was decoded so far is lost with the local Task.
      if (err) return err;
    }
  }
  // Checked after the loop and not in its branch, so the bound holds for the value in effect
  // whether or not the file gave one.
  if (t.MaxTransfers < 1 || t.MaxTransfers > kMaxTransfers)
    return errors::New(fmt::format("\"max_transfers\" must be from 1 to {}, not {}",
                                   kMaxTransfers, t.MaxTransfers));
  *conf = std::move(t);
  return {};
}

// Replaces a leading "~/" in each member by $HOME. With HOME=/root, "~/a;local:base=~/b" becomes
// "/root/a;local:base=/root/b". Without HOME, or with an empty one, the path is returned as it
// came.
std::string ExpandHome(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  std::string out;
  size_t start = 0;
  // Each member of a fan-out ("a;b"), bare or as "local:base=...".
  for (;;) {
    size_t end = path.find(';', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    static const std::string kBase = "local:base=";
    // The place where the path starts within the member: past the prefix, or at 0. It is never
    // beyond the member's end, which compare and substr below would answer with an exception.
    size_t at = part.starts_with(kBase) ? kBase.size() : 0;
    // Only "~/" is expanded, so "~" alone and "~name/x" stay as they are. Skipping one character
    // drops the tilde and keeps the slash, which joins the home directory to the rest.
    if (part.compare(at, 2, "~/") == 0) part = part.substr(0, at) + home + part.substr(at + 1);
    out += part;
    if (end == std::string::npos) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

}  // namespace kestro::cli
