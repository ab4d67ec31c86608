// Small helpers of the emulator: strict URL-safe Base64 decoding, HMAC-SHA1
// and constant-time comparison.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace vantoemu {

// Decodes URL-safe Base64; padding is optional but must be right when
// present. False on any byte outside the alphabet.
bool B64Decode(std::string_view in, std::string* out);
std::string HmacSha1(std::string_view key, std::string_view data);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vantoemu
