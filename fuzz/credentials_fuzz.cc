// The credentials-file parser: any text gives both keys, each without a
// blank or "#", or an error; never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  kestro::vanto::Credentials c;
  kestro::errors::Error err = kestro::cli::ParseCredentials(text, "f", &c);
  (void)err.Message();
  if (!err) {
    for (const std::string* k : {&c.AccessKey, &c.SecretKey})
      if (k->empty() || k->find_first_of(" \t#") != std::string::npos) __builtin_trap();
  }
  return 0;
}
