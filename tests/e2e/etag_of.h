// The content etag of a file, by the module under test (tests that must be
// independent of it compute their own).
#pragma once

#include <string>

#include "etag/etag.h"
#include "io/io.h"
#include "process.h"

namespace kestro::e2e {

inline std::string EtagOfBytes(const std::string& bytes) {
  io::StringReader r(bytes);
  std::string out;
  etag::KetagOf(r, &out);
  return out;
}

inline std::string FileEtag(const std::string& path) { return EtagOfBytes(ReadFile(path)); }

}  // namespace kestro::e2e
