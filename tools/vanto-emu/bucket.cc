// Bucket operations of the management service: stat, delete, move, copy,
// change of MIME type, and batches of them.
#include "reply.h"
#include "server.h"
#include "util.h"

namespace vantoemu {

using nlohmann::json;

int Emulator::rsOp(const std::string& path, json* data, std::string* error) {
  auto segs = Split(path.substr(1), '/');
  const std::string& op = segs[0];
  std::string b1, k1, b2, k2;
  auto bad = [&](const char* why) {
    *error = why;
    return 400;
  };
  if (segs.size() < 2 || !DecodeEntry(segs[1], &b1, &k1)) return bad("bad entry uri");
  int code = 400;
  if (op == "stat" && segs.size() == 2) {
    auto o = store_.Get(b1, k1);
    if (!o) {
      *error = "no such file or directory";
      return kNoSuchEntry;
    }
    *data = {{"hash", o->hash},
             {"fsize", o->fsize},
             {"putTime", o->putTime},
             {"mimeType", o->mimeType},
             {"customer", ""}};
    return 200;
  } else if (op == "delete" && segs.size() == 2) {
    code = store_.Delete(b1, k1);
  } else if ((op == "move" || op == "copy") && segs.size() == 3) {
    if (!DecodeEntry(segs[2], &b2, &k2)) return bad("bad entry uri");
    code = op == "move" ? store_.Move(b1, k1, b2, k2) : store_.Copy(b1, k1, b2, k2);
    if (op == "copy" && code == kOK && opts_.faults.badcopy > 0) {
      bool damage = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        damage = std::uniform_real_distribution<double>(0, 1)(rng_) < opts_.faults.badcopy;
        if (damage) stats_["copy"].second++;
      }
      if (damage) store_.Damage(b2, k2);
    }
  } else if (op == "chgm" && segs.size() == 4 && segs[2] == "mime") {
    std::string mime;
    if (!B64Decode(segs[3], &mime) || mime.empty()) return bad("bad mime");
    code = store_.ChangeMime(b1, k1, mime);
  } else {
    return bad("bad request");
  }
  if (code == kNoSuchEntry) *error = "no such file or directory";
  if (code == kEntryExists) *error = "file exists";
  return code;
}

void Emulator::handleRs(const std::string& op, const httplib::Request& req,
                        httplib::Response& res) {
  if (fault(op.c_str(), req, res)) return;
  if (!checkManagement(req, res)) return;
  json data;
  std::string error;
  int code = rsOp(req.path, &data, &error);
  if (code == 200) {
    // Only stat fills data; the other operations succeed with a bare 200.
    if (data.is_null()) {
      res.status = 200;
      return;
    }
    return Reply(res, data);
  }
  Fail(res, code, error);
}

void Emulator::handleBatch(const httplib::Request& req, httplib::Response& res) {
  if (fault("batch", req, res)) return;
  if (!checkManagement(req, res)) return;
  if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
    return Fail(res, 400, "form expected");
  json out = json::array();
  bool allOk = true;
  // The body's own "op" items, in order: the server's parsed form keeps
  // only one of items that are alike, and the reply has one per item sent.
  std::vector<std::string> ops;
  for (size_t start = 0; start <= req.body.size();) {
    size_t amp = req.body.find('&', start);
    if (amp == std::string::npos) amp = req.body.size();
    std::string item = req.body.substr(start, amp - start);
    if (item.starts_with("op=")) ops.push_back(httplib::detail::decode_url(item.substr(3), true));
    start = amp + 1;
  }
  if (ops.empty()) return Fail(res, 400, "no op");
  // As the service: a batch carries at most this many operations.
  if (ops.size() > kBatchMaxOps) return Fail(res, 400, "too many ops");
  batchOps_ += static_cast<int64_t>(ops.size());
  // The records of the batch's operations go to the journal in one write,
  // before the reply.
  Store::Batch records(store_);
  for (const std::string& p : ops) {
    json data;
    std::string error;
    int code = (p.size() > 1 && p[0] == '/') ? rsOp(p, &data, &error) : (error = "bad op", 400);
    json item = {{"code", code}};
    if (code == 200) {
      if (!data.is_null()) item["data"] = data;
    } else {
      allOk = false;
      item["data"] = {{"error", error}};
      item["error"] = error;
    }
    out.push_back(item);
  }
  Reply(res, out);
  if (!allOk) res.status = 298;
}

}  // namespace vantoemu
