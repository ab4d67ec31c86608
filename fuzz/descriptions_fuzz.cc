// Source and destination descriptions: the query parser, the form binding
// of both drivers, the destination list and the redaction of secrets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formutil/formutil.h"
#include "stg/local/local.h"
#include "stg/stg.h"
#include "stg/vanto/vanto.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  formutil::Form form;
  (void)formutil::ParseQuery(text, &form);
  vanto::ConfigEx v;
  (void)vanto::Parse("vanto:" + text, &v);
  local::ConfigEx l;
  (void)local::Parse("local:" + text, &l);
  // After redaction, every value the parser would bind as the secret is
  // hidden, however its name is spelt.
  std::string r = stg::Redact("vanto:" + text);
  formutil::Form red;
  (void)formutil::ParseQuery(std::string_view(r).substr(6), &red);
  for (auto& [name, values] : red) {
    if (name != "secret_key") continue;
    for (auto& value : values)
      if (value != "***" && !value.empty()) __builtin_trap();
  }
  return 0;
}
