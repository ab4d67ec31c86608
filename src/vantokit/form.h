// Form upload: a whole file in one multipart/form-data POST carrying the
// upload token, the key and the bytes, streamed from the reader.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "vantokit/rpc.h"

namespace kestro::vantokit::form {

using errors::Error;

struct PutExtra {
  std::map<std::string, std::string> Params;
  std::string MimeType;
  uint32_t Crc32 = 0;
  uint32_t CheckCrc = 0;
  // Set and true: the upload is cut off where it stands (rpc::ErrCanceled).
  const std::atomic<bool>* Stop = nullptr;
};

// Uploads exactly `size` bytes of `data` as `key` to `upHost`. Succeeds
// only when the reply is an object whose "hash" is the content etag of the
// bytes sent (the reply goes into *ret when given).
Error Put2(const std::string& upHost, nlohmann::json* ret, const std::string& uptoken,
           const std::string& key, io::Reader& data, int64_t size, const PutExtra* extra);

// A file name for the Content-Disposition: backslashes doubled, quotes escaped.
std::string escapeQuotes(const std::string& s);

}  // namespace kestro::vantokit::form
