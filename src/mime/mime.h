// File extension to MIME type, from a table compiled into the program.
// The table is built on first use and is read-only afterwards, so lookups
// are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestro::mime {

// The type for `ext` (with its dot, any letter case); "" when unknown.
std::string ContentType(std::string_view ext);

// The embedded JSON text: type -> list of extensions.
std::string_view RmimeConf();

}  // namespace kestro::mime
