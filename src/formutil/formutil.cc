/*
 * Moves data from query text to typed record fields. ParseQuery splits and decodes the text into a
 * Form, and Encode writes a Form back as text. ParseValue walks a record's description, takes each
 * field's form name and options from its tag through TagLookup and ParseTag, and calls the field's
 * own functions to store the value. Query parsing carries on past a bad pair, while binding
 * returns at the first error.
 */
#include "formutil/formutil.h"

#include <fmt/format.h>

namespace kestro::formutil {
namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct TagOpts {
  std::string name;
  bool fhas = false;
  bool fdefault = false;
};

// The first piece is the name whatever it says, so "has,default" names the key "has" and sets only
// fdefault. "omitempty" is accepted without effect; an empty piece, as after a trailing comma, is
// an unknown option.
Error ParseTag(const std::string& tag, TagOpts* opts) {
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t comma = tag.find(',', start);
    std::string piece = tag.substr(start, comma == std::string::npos ? std::string::npos
                                                                     : comma - start);
    if (first) {
      opts->name = piece;
      first = false;
    } else if (piece == "has") {
      opts->fhas = true;
    } else if (piece == "default") {
      opts->fdefault = true;
    } else if (piece != "omitempty") {
      return errors::New("Unknown tag option: " + piece);
    }
    if (comma == std::string::npos) return {};
    start = comma + 1;
  }
}

// The flag must be described in the same RecordDesc as its field, because Find does not look into
// embedded records.
Error SetHas(void* v, const RecordDesc* desc, const std::string& name, bool has) {
  const Field* f = desc->Find("Has" + name);
  if (f == nullptr || !f->isBool)
    return errors::New("Struct filed `Has" + name + "` not found or not bool");
  f->setBool(v, has);
  return {};
}

}  // namespace

Error QueryUnescape(std::string_view s, std::string* out, bool plusIsSpace) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      *out += ' ';
    } else if (c == '%') {
      // The length test comes first so that both digits exist before they are read. "%41" gives 4
      // * 16 + 1 = 65, "A"; "%4" fails, and the message quotes just the characters that are there.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return errors::New(fmt::format("invalid URL escape \"{}\"", bad));
      }
      *out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else {
      *out += c;
    }
  }
  return {};
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 as an index into kHex. A
  // plus sign becomes "%2B", which keeps it apart from the "+" written for a blank.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Pairs are added to *out without clearing it, and it is filled even when an error is returned:
// "a=1;b=%zz&a=2" stores 1 and 2 under "a", skips "b" and reports its escape. A pair without "="
// gets an empty value.
Error ParseQuery(std::string_view query, Form* out, bool plusIsSpace) {
  Error first;
  while (!query.empty()) {
    size_t sep = query.find_first_of("&;");
    std::string_view pair = query.substr(0, sep);
    query = sep == std::string_view::npos ? std::string_view() : query.substr(sep + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key, val;
    Error err = QueryUnescape(k, &key, plusIsSpace);
    if (!err) err = QueryUnescape(v, &val, plusIsSpace);
    if (err) {
      if (!first) first = err;
      continue;
    }
    (*out)[key].push_back(std::move(val));
  }
  return first;
}

std::string Encode(const Form& form) {
  std::string s;
  for (auto& [k, vals] : form) {
    for (auto& v : vals) {
      if (!s.empty()) s += '&';
      s += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return s;
}

std::string TagLookup(std::string_view tag, std::string_view key) {
  // Tags are key:"value" pairs separated by blanks.
  while (!tag.empty()) {
    while (!tag.empty() && tag[0] == ' ') tag.remove_prefix(1);
    size_t colon = tag.find(':');
    // A malformed pair ends the search, so keys after it are not found. The empty result also
    // stands for a missing key or an empty value.
    if (colon == std::string_view::npos || colon + 1 >= tag.size() || tag[colon + 1] != '"')
      return {};
    std::string_view name = tag.substr(0, colon);
    size_t end = tag.find('"', colon + 2);
    if (end == std::string_view::npos) return {};
    std::string_view value = tag.substr(colon + 2, end - colon - 2);
    if (name == key) return std::string(value);
    tag.remove_prefix(end + 1);
  }
  return {};
}

// The pointer refers into `fields`, so it is valid only until that vector changes; of duplicate
// names the first is found.
const Field* RecordDesc::Find(std::string_view name) const {
  for (auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// The record arrives as a bare pointer, so it must be of the type `desc` was built for. For an
// embedded record, sub(v) gives the address of the inner one, which goes with the inner
// description.
Error ParseValue(void* v, const RecordDesc* desc, const Form& form, const std::string& cate) {
  if (v == nullptr) return errors::Info(errors::EINVALError(), "formutil.ParseValue: ret.type != pointer");
  if (desc == nullptr) return errors::Info(errors::EINVALError(), "formutil.ParseValue: ret.type != struct");
  for (const Field& f : desc->fields) {
    if (f.tag.empty()) {
      if (f.embedded) {
        if (Error err = ParseValue(f.sub(v), f.embedded, form, cate)) return err;
      }
      continue;
    }
    std::string tagValue = TagLookup(f.tag, cate);
    if (tagValue.empty()) continue;
    TagOpts opts;
    if (Error err = ParseTag(tagValue, &opts))
      return errors::Info(err, "Parse struct field:", f.name).Detail(err);
    auto it = form.find(opts.name);
    bool present = it != form.end();
    if (opts.fhas) {
      // The flag is set before the value is converted, so it can be true although the conversion
      // then fails.
      if (Error err = SetHas(v, desc, f.name, present)) return err;
    }
    if (present && !it->second.empty()) {
      if (f.isList) {
        size_t bad = 0;
        if (Error err = f.parseList(v, it->second, &bad))
          return errors::Info(err, "formutil.ParseValue: parse slice field -", f.name, bad)
              .Detail(err);
      } else if (f.parseOne) {
        if (Error err = f.parseOne(v, it->second[0]))
          return errors::Info(err, "formutil.ParseValue: parse struct field -", f.name).Detail(err);
      }
      continue;
    }
    // Reached when the key is absent or has an empty value list. "default" keeps the old value
    // only for an absent key; a present key with an empty list still sets the field to zero.
    if (!present && opts.fdefault) continue;
    if (f.setZero) f.setZero(v);
  }
  return {};
}

std::vector<std::string> TagNames(const RecordDesc& desc, std::string_view cate) {
  std::vector<std::string> out;
  for (const Field& f : desc.fields) {
    if (f.tag.empty()) {
      if (f.embedded) {
        auto inner = TagNames(*f.embedded, cate);
        out.insert(out.end(), inner.begin(), inner.end());
      }
      continue;
    }
    std::string tagValue = TagLookup(f.tag, cate);
    TagOpts opts;
    // A tag with an unknown option is left out here without notice, whereas ParseValue returns an
    // error for it.
    if (!tagValue.empty() && !ParseTag(tagValue, &opts)) out.push_back(opts.name);
  }
  return out;
}

}  // namespace kestro::formutil
