// Lexical path handling for "/"-separated paths.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace kestro::pathutil {

// The shortest equivalent path: repeated "/" collapse, "." elements go,
// ".." removes the element before it ("/.." stays "/"), no trailing "/"
// except for "/" itself; "" becomes ".". Symbolic links are not resolved.
std::string Clean(std::string_view path);
// dir + "/" + name, cleaned.
std::string Join(std::string_view dir, std::string_view name);
// `file` made absolute against the working directory, then cleaned. Fails
// with a record naming "CleanPath failed:" when the working directory is
// unknown.
errors::Error CleanPath(const std::string& file, std::string* out);

}  // namespace kestro::pathutil
