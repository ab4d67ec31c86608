/*
 * Decodes Base64 in one pass and wraps OpenSSL's HMAC and comparison routines; the functions share
 * no state.
 */
#include "util.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

namespace vantoemu {

bool B64Decode(std::string_view in, std::string* out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  size_t pad = 0;
  while (!in.empty() && in.back() == '=') {
    in.remove_suffix(1);
    pad++;
  }
  // One leftover character carries six bits, too few for a byte. "QQ" and "QQ==" pass, "QQ=" does
  // not.
  if (pad > 2 || in.size() % 4 == 1) return false;
  if (pad > 0 && (in.size() + pad) % 4 != 0) return false;
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return false;
    // Old bits may shift out of the top, as only the low bits not yet output matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero in a canonical encoding.
  return (acc & ((1u << bits) - 1)) == 0;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  // The result is the raw 20-byte digest, not hex text.
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantoemu
