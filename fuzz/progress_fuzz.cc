// The resume-progress loader: any text (a damaged or tampered file) gives
// no progress or blocks that fit the file, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stg/vanto/progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestro::vantokit::resumable::BlkputRet;
  using kestro::vantokit::resumable::kBlockSize;
  std::string text(reinterpret_cast<const char*>(data), size);
  const int64_t fsize = 2 * kBlockSize + 10;  // three blocks
  std::vector<BlkputRet> blocks(3);
  int n = kestro::vanto::UploadProgress::Parse(text, "k", "v1", fsize, &blocks);
  if (n < 0 || blocks.size() != 3) __builtin_trap();
  for (size_t i = 0; i < blocks.size(); i++) {
    if (blocks[i].Ctx.empty()) continue;
    int64_t want = i + 1 == blocks.size() ? fsize - 2 * kBlockSize : kBlockSize;
    if (blocks[i].Offset != static_cast<uint32_t>(want)) __builtin_trap();
  }
  return 0;
}
