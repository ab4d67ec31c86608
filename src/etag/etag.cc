/*
 * Turns a byte stream into its etag. KetagOf reads until an empty read and feeds each piece to a
 * Digest, which hashes the current block in w1_ and folds the digest of each closed block into
 * w2_. EtagText then puts a prefix byte before the sum and encodes the result. Sums are finished
 * on copies, so more bytes can be written after one is taken.
 */
#include "etag/etag.h"

#include <memory>

namespace kestro::etag {
namespace {
const EVP_MD* Sha1Md() {
  static const EVP_MD* md = EVP_sha1();
  return md;
}
}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) { Reset(); }
Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }
// The destructor frees the context, so each object needs its own; a copied pointer would be freed
// twice.
Sha1::Sha1(const Sha1& o) : ctx_(EVP_MD_CTX_new()), len_(o.len_) {
  EVP_MD_CTX_copy_ex(ctx_, o.ctx_);
}
Sha1& Sha1::operator=(const Sha1& o) {
  if (this != &o) {
    EVP_MD_CTX_copy_ex(ctx_, o.ctx_);
    len_ = o.len_;
  }
  return *this;
}
void Sha1::Reset() {
  EVP_DigestInit_ex(ctx_, Sha1Md(), nullptr);
  len_ = 0;
}
void Sha1::Write(const void* p, size_t n) {
  if (n == 0) return;
  EVP_DigestUpdate(ctx_, p, n);
  len_ += n;
}
std::array<unsigned char, 20> Sha1::Sum() const {
  Sha1 copy(*this);
  std::array<unsigned char, 20> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.ctx_, out.data(), &len);
  return out;
}

// A block that is exactly full stays open in w1_ with left_ at 0 and closes only when more bytes
// come. With chunks of 4, ten bytes written at once close two blocks and leave two bytes in w1_
// and left_ at 2; four bytes close none, so Sum returns the plain SHA-1.
void Digest::Write(const char* b, size_t n) {
  if (static_cast<int64_t>(n) <= left_) {
    w1_.Write(b, n);
    left_ -= static_cast<int64_t>(n);
    return;
  }
  do {
    w1_.Write(b, static_cast<size_t>(left_));
    b += left_;
    n -= static_cast<size_t>(left_);
    auto s = w1_.Sum();
    w2_.Write(s.data(), s.size());
    w1_.Reset();
    left_ = chunkSize_;
  } while (static_cast<int64_t>(n) > chunkSize_);
  w1_.Write(b, n);
  left_ -= static_cast<int64_t>(n);
}

std::array<unsigned char, 20> Digest::Sum() const {
  if (w2_.Len() == 0) return w1_.Sum();
  Sha1 copy(w2_);
  auto last = w1_.Sum();
  copy.Write(last.data(), last.size());
  return copy.Sum();
}

std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to whole groups of four: the 21 bytes EtagText passes give 28 characters and need no
  // padding.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string EtagText(int64_t n, const std::array<unsigned char, 20>& sum) {
  // The limit is inclusive to match Digest, which keeps a single full block open: 4194304 bytes
  // get 0x16, one more gets 0x96.
  std::string raw(1, static_cast<char>(n <= kBlockSize ? 0x16 : 0x96));
  raw.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return Base64Url(raw);
}

errors::Error KetagOf(io::Reader& r, std::string* out) {
  // Small enough for many at once (each worker of a wide run hashes).
  constexpr size_t kBuf = 256 << 10;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  Digest d;
  int64_t n = 0;
  for (;;) {
    size_t got = 0;
    errors::Error err = r.Read(buf.get(), kBuf, &got);
    d.Write(buf.get(), got);
    n += static_cast<int64_t>(got);
    // *out is set only after the loop, so a read error leaves it as it was.
    if (err) return err;
    if (got == 0) break;
  }
  *out = EtagText(n, d.Sum());
  return {};
}

}  // namespace kestro::etag
