#include "vantokit/form.h"

#include <random>

#include <fmt/format.h>

#include "etag/etag.h"
#include "vantokit/reply.h"

namespace kestro::vantokit::form {
namespace {

std::string Boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}{:016x}", rng(), rng(), rng());
}

// The head, the data (exactly `size` bytes) and the tail, as one stream.
class BodyReader : public io::Reader {
 public:
  BodyReader(std::string head, io::Reader& data, int64_t size, std::string tail)
      : head_(std::move(head)), data_(data), left_(size), tail_(std::move(tail)) {}
  Error Read(char* p, size_t n, size_t* got) override {
    *got = 0;
    if (headOff_ < head_.size()) {
      size_t k = std::min(n, head_.size() - headOff_);
      std::memcpy(p, head_.data() + headOff_, k);
      headOff_ += k;
      *got = k;
      return {};
    }
    if (left_ > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
      Error err = data_.Read(p, want, got);
      left_ -= static_cast<int64_t>(*got);
      if (verify_) digest_.Write(p, *got);
      if (err) return err;
      if (*got == 0) return rpc::ErrFileChanged();  // shorter than announced
      return {};
    }
    if (!probed_) {
      // More data than announced: the file grew, and the object would be
      // stored cut short. Fail before the closing boundary is sent.
      probed_ = true;
      char extra;
      size_t more = 0;
      if (Error err = data_.Read(&extra, 1, &more)) return err;
      if (more > 0) return rpc::ErrFileChanged();
    }
    size_t k = std::min(n, tail_.size() - tailOff_);
    std::memcpy(p, tail_.data() + tailOff_, k);
    tailOff_ += k;
    *got = k;
    return {};
  }
  // The content etag of the file bytes that went out.
  std::string Sent(int64_t size) const { return etag::EtagText(size, digest_.Sum()); }

 private:
  etag::Digest digest_;
  const bool verify_ = reply::Verifying();
  std::string head_;
  size_t headOff_ = 0;
  io::Reader& data_;
  int64_t left_;
  bool probed_ = false;
  std::string tail_;
  size_t tailOff_ = 0;
};

// A file name fit for a header line: control characters (a name may hold
// CR or LF) as %XX. The service takes the key from the "key" field; the
// file name is only a label.
std::string HeaderSafe(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Field(std::string& out, const std::string& boundary, const std::string& name,
           const std::string& value) {
  out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escapeQuotes(name) +
         "\"\r\n\r\n" + value + "\r\n";
}

}  // namespace

std::string escapeQuotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

Error Put2(const std::string& upHost, nlohmann::json* ret, const std::string& uptoken,
           const std::string& key, io::Reader& data, int64_t size, const PutExtra* extra) {
  PutExtra opts = extra ? *extra : PutExtra();
  if (opts.CheckCrc == 1) opts.CheckCrc = 2;
  std::string boundary = Boundary();
  std::string head;
  Field(head, boundary, "token", uptoken);
  Field(head, boundary, "key", key);
  for (auto& [k, v] : opts.Params) Field(head, boundary, k, v);
  if (opts.CheckCrc != 0) Field(head, boundary, "crc32", std::to_string(opts.Crc32));
  head += "--" + boundary + "\r\n" +
          fmt::format("Content-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n",
                      escapeQuotes(HeaderSafe(key.empty() ? "filename" : key)));
  if (!opts.MimeType.empty()) head += "Content-Type: " + opts.MimeType + "\r\n";
  head += "\r\n";
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  int64_t length = static_cast<int64_t>(head.size()) + size + static_cast<int64_t>(tail.size());
  BodyReader body(std::move(head), data, size, std::move(tail));
  nlohmann::json reply;
  rpc::Client client = rpc::DefaultClient();
  client.SetCancel(opts.Stop);
  if (Error err = client.CallWith(&reply, upHost, "multipart/form-data; boundary=" + boundary,
                                  body, length))
    return err;
  // Stored is what the service says it stored: the etag of what we sent.
  if (Error err = reply::Uploaded(reply, "form upload reply", body.Sent(size))) return err;
  if (ret) *ret = std::move(reply);
  return {};
}

}  // namespace kestro::vantokit::form
