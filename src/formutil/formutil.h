// URL query forms and their binding onto configuration records.
//
// A record makes itself bindable by describing its fields in a RecordDesc
// (name, struct-style tag text such as `json:"base,default"`, and typed
// access), returned by a static `Fields()` member. Parse then fills the
// record from a form by each field's "json" tag name:
//   - absent keys set the field to zero, unless the tag says "default";
//   - "has" also sets the boolean field Has<Name> to the key's presence;
//   - a list field takes every value of its key, any other field the first.
// Binding stops at the first failure; fields bound before it keep their values.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "formutil/strconv.h"

namespace kestro::formutil {

using errors::Error;
using Form = std::map<std::string, std::vector<std::string>>;

// Parses a URL query: pairs split by "&" or ";", each at its first "=",
// percent-decoded with "+" as a blank (unless `plusIsSpace` is false: a
// path, where "+" is a plus and "%20" a blank). Every well-formed pair is
// kept; the first malformed escape is returned as the error.
Error ParseQuery(std::string_view query, Form* out, bool plusIsSpace = true);
// Percent-decoding of one query component.
Error QueryUnescape(std::string_view s, std::string* out, bool plusIsSpace = true);
// Percent-encoding of one query component.
std::string QueryEscape(std::string_view s);
// The form as "k=v&k=v", keys in ascending order.
std::string Encode(const Form& form);

// The value of `key` in a struct-style tag (`json:"a,b" other:"c"`).
std::string TagLookup(std::string_view tag, std::string_view key);

struct RecordDesc;
// The form names a record binds under the tag category `cate` ("json"),
// embedded records included, in field order.
std::vector<std::string> TagNames(const RecordDesc& desc, std::string_view cate);

struct RecordDesc;

struct Field {
  std::string name;
  std::string tag;
  bool isList = false;
  bool isBool = false;
  // Embedded record without a tag: its own fields are bound recursively.
  const RecordDesc* embedded = nullptr;
  std::function<void*(void*)> sub;
  std::function<void(void*)> setZero;
  std::function<Error(void*, const std::string&)> parseOne;
  // Converts every value into a new list; on failure reports the index.
  std::function<Error(void*, const std::vector<std::string>&, size_t*)> parseList;
  std::function<void(void*, bool)> setBool;
};

struct RecordDesc {
  std::vector<Field> fields;
  const Field* Find(std::string_view name) const;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class R, class T>
Field MakeField(std::string name, std::string tag, T R::*member) {
  Field f;
  f.name = std::move(name);
  f.tag = std::move(tag);
  f.setZero = [member](void* r) { static_cast<R*>(r)->*member = T{}; };
  if constexpr (IsVector<T>::value) {
    f.isList = true;
    f.parseList = [member](void* r, const std::vector<std::string>& vals, size_t* bad) -> Error {
      T list(vals.size());
      for (size_t i = 0; i < vals.size(); i++) {
        typename T::value_type elem{};
        if (Error err = strconv::ParseValue(&elem, vals[i])) {
          *bad = i;
          return err;
        }
        list[i] = elem;
      }
      static_cast<R*>(r)->*member = std::move(list);
      return {};
    };
  } else {
    f.parseOne = [member](void* r, const std::string& s) {
      return strconv::ParseValue(&(static_cast<R*>(r)->*member), s);
    };
  }
  if constexpr (std::is_same_v<T, bool>) {
    f.isBool = true;
    f.setBool = [member](void* r, bool b) { static_cast<R*>(r)->*member = b; };
  }
  return f;
}

// An embedded record (no tag of its own): bound with the same form.
template <class R, class S>
Field Embed(std::string name, S R::*member) {
  Field f;
  f.name = std::move(name);
  f.embedded = &S::Fields();
  f.sub = [member](void* r) -> void* { return &(static_cast<R*>(r)->*member); };
  return f;
}

// Binds `form` onto the record `v` described by `desc`, by tag key `cate`.
// A null record or description fails with "invalid argument".
Error ParseValue(void* v, const RecordDesc* desc, const Form& form, const std::string& cate);

template <class R>
Error Parse(R* ret, const Form& form) {
  return ParseValue(ret, &R::Fields(), form, "json");
}

}  // namespace kestro::formutil
