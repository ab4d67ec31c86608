// Service replies: any body must decode to a value or an error, never an
// exception, a crash or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vantokit/resumable.h"
#include "vantokit/rpc.h"
#include "vantokit/rs.h"

using namespace kestro::vantokit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpc::Response resp;
  resp.body.assign(reinterpret_cast<const char*>(data), size);
  resp.contentLength = static_cast<int64_t>(size);
  resp.headers.insert({"content-type", "application/json"});
  for (int status : {200, 298, 401, 612}) {
    resp.status = status;
    nlohmann::json j;
    kestro::errors::Error err = rpc::CallRet(&j, resp);
    (void)err.Message();
    (void)rpc::CodeOf(err);
    if (status / 100 != 2) continue;
    rs::Entry e;
    (void)rs::DecodeEntry(j, &e);
    std::vector<rs::BatchStatItemRet> items;
    (void)rs::DecodeBatchStat(j, j.is_array() ? j.size() : 1, &items);
    resumable::BlkputRet r;
    (void)resumable::DecodeBlkput(j, "chunk reply", &r);
  }
  return 0;
}
