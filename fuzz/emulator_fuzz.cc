// What the emulator parses from requests and its command line: upload-token
// policies, URL-safe Base64 and fault lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string decoded, why;
  (void)vantoemu::B64Decode(text, &decoded);
  vantoemu::Emulator::Token t;
  (void)vantoemu::Emulator::DecodePolicy(text, 0, &t, &why);
  // The policy itself, encoded as a real token would carry it.
  (void)vantoemu::Emulator::DecodePolicy(kestro::etag::Base64Url(text), 0, &t, &why);
  vantoemu::Faults f;
  std::string err;
  (void)vantoemu::Faults::Parse(text, &f, &err);
  return 0;
}
