// The content etag: SHA-1 over 4 MiB blocks, folded into a 28-character
// URL-safe Base64 text with a prefix byte (0x16 for one block, 0x96 for more).
// A Digest belongs to one thread; memory is two SHA-1 states whatever the
// stream length.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "io/io.h"

namespace kestro::etag {

constexpr int64_t kBlockSize = 4 * 1024 * 1024;

// A SHA-1 state that can be copied and summed without disturbing it.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1& o);
  Sha1& operator=(const Sha1& o);
  void Reset();
  void Write(const void* p, size_t n);
  std::array<unsigned char, 20> Sum() const;
  uint64_t Len() const { return len_; }

 private:
  EVP_MD_CTX* ctx_;
  uint64_t len_ = 0;
};

class Digest {
 public:
  explicit Digest(int64_t chunkSize = kBlockSize) : left_(chunkSize), chunkSize_(chunkSize) {}
  void Write(const char* b, size_t n);
  // The digest of the stream so far: SHA-1 of the content for one block,
  // otherwise SHA-1 of the block digests.
  std::array<unsigned char, 20> Sum() const;

 private:
  Sha1 w1_, w2_;
  int64_t left_;
  int64_t chunkSize_;
};

// URL-safe Base64 with padding.
std::string Base64Url(std::string_view data);

// The etag text of a stream of `n` bytes whose digest is `sum`.
std::string EtagText(int64_t n, const std::array<unsigned char, 20>& sum);

// Reads r to its end and returns its etag in *out, or the read error.
errors::Error KetagOf(io::Reader& r, std::string* out);

}  // namespace kestro::etag
