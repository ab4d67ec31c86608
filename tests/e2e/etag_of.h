// The content etag of a file, by the module under test (tests that must be
// independent of it compute their own).
#pragma once

#include <string>

#include "etag/etag.h"
#include "io/io.h"
#include "process.h"

namespace kestro::e2e {

inline std::string FileEtag(const std::string& path) {
  io::StringReader r(ReadFile(path));
  std::string out;
  etag::KetagOf(r, &out);
  return out;
}

}  // namespace kestro::e2e
