// Conversion of one text into one typed value, as the query-form binding
// needs it. Numbers and truth words fail with "invalid syntax" or
// "value out of range" messages naming the conversion and the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "errors/errors.h"

namespace kestro::strconv {

using errors::Error;

Error ParseBool(const std::string& s, bool* out);
Error ParseInt(const std::string& s, int bits, int64_t* out);
Error ParseUint(const std::string& s, int bits, uint64_t* out);
Error ParseFloat(const std::string& s, int bits, double* out);

template <class T>
concept HasParseValue = requires(T t, const std::string& s) {
  { t.ParseValue(s) } -> std::same_as<Error>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Converts `str` into *v according to T. Kinds without a conversion (lists,
// records without their own ParseValue) give "invalid argument".
template <class T>
Error ParseValue(T* v, const std::string& str) {
  if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(str, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    Error err = ParseInt(str, sizeof(T) * 8, &x);
    *v = static_cast<T>(x);
    return err;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    uint64_t x = 0;
    Error err = ParseUint(str, sizeof(T) * 8, &x);
    *v = static_cast<T>(x);
    return err;
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = 0;
    Error err = ParseFloat(str, sizeof(T) * 8, &x);
    *v = static_cast<T>(x);
    return err;
  } else if constexpr (std::is_same_v<T, std::string>) {
    *v = str;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    v->emplace();
    return ParseValue(&**v, str);
  } else if constexpr (HasParseValue<T>) {
    return v->ParseValue(str);
  } else {
    return errors::EINVALError();
  }
}

}  // namespace kestro::strconv
