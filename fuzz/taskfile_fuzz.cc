// The task-file loader: comment trimming, then JSON into the task record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  kestro::cli::Task t;
  kestro::errors::Error err = kestro::cli::DecodeTask(text, &t);
  (void)err.Message();
  // Trimming keeps the number of lines.
  std::string trimmed = kestro::cli::trimComments(text);
  size_t a = 0, b = 0;
  for (char c : text) a += c == '\n';
  for (char c : trimmed) b += c == '\n';
  if (a != b) __builtin_trap();
  return 0;
}
