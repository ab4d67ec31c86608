#include "vantokit/rs.h"

#include "etag/etag.h"

namespace kestro::vantokit::rs {
namespace {

std::string EncodedEntryURI(const std::string& bucket, const std::string& key) {
  return etag::Base64Url(bucket + ":" + key);
}

Entry EntryFrom(const nlohmann::json& j) {
  Entry e;
  if (!j.is_object()) return e;
  e.Hash = j.value("hash", "");
  e.Fsize = j.value("fsize", int64_t(0));
  e.PutTime = j.value("putTime", int64_t(0));
  e.MimeType = j.value("mimeType", "");
  e.Customer = j.value("customer", "");
  return e;
}

std::vector<BatchItemRet> ItemsFrom(const nlohmann::json& j) {
  std::vector<BatchItemRet> out;
  if (!j.is_array()) return out;
  for (auto& it : j) {
    BatchItemRet r;
    r.Code = it.value("code", 0);
    r.Error = it.value("error", "");
    out.push_back(r);
  }
  return out;
}

}  // namespace

std::string URIStat(const std::string& bucket, const std::string& key) {
  return "/stat/" + EncodedEntryURI(bucket, key);
}
std::string URIDelete(const std::string& bucket, const std::string& key) {
  return "/delete/" + EncodedEntryURI(bucket, key);
}
std::string URIMove(const std::string& b1, const std::string& k1, const std::string& b2,
                    const std::string& k2) {
  return "/move/" + EncodedEntryURI(b1, k1) + "/" + EncodedEntryURI(b2, k2);
}
std::string URICopy(const std::string& b1, const std::string& k1, const std::string& b2,
                    const std::string& k2) {
  return "/copy/" + EncodedEntryURI(b1, k1) + "/" + EncodedEntryURI(b2, k2);
}
std::string URIChangeMime(const std::string& bucket, const std::string& key,
                          const std::string& mime) {
  return "/chgm/" + EncodedEntryURI(bucket, key) + "/mime/" + etag::Base64Url(mime);
}

Error Client::Stat(const std::string& bucket, const std::string& key, Entry* entry) {
  nlohmann::json ret;
  Error err = Conn.Call(&ret, host_ + URIStat(bucket, key));
  *entry = err ? Entry() : EntryFrom(ret);
  return err;
}
Error Client::Delete(const std::string& bucket, const std::string& key) {
  return Conn.Call(nullptr, host_ + URIDelete(bucket, key));
}
Error Client::Move(const std::string& b1, const std::string& k1, const std::string& b2,
                   const std::string& k2) {
  return Conn.Call(nullptr, host_ + URIMove(b1, k1, b2, k2));
}
Error Client::Copy(const std::string& b1, const std::string& k1, const std::string& b2,
                   const std::string& k2) {
  return Conn.Call(nullptr, host_ + URICopy(b1, k1, b2, k2));
}
Error Client::ChangeMime(const std::string& bucket, const std::string& key,
                         const std::string& mime) {
  return Conn.Call(nullptr, host_ + URIChangeMime(bucket, key, mime));
}

Error Client::Batch(nlohmann::json* ret, const std::vector<std::string>& ops) {
  formutil::Form form;
  if (!ops.empty()) form["op"] = ops;
  return Conn.CallWithForm(ret, host_ + "/batch", form);
}

Error Client::batchItems(const std::vector<std::string>& ops, std::vector<BatchItemRet>* ret) {
  nlohmann::json j;
  Error err = Batch(&j, ops);
  *ret = ItemsFrom(j);
  return err;
}

Error Client::BatchStat(const std::vector<EntryPath>& entries,
                        std::vector<BatchStatItemRet>* ret) {
  std::vector<std::string> ops;
  for (auto& e : entries) ops.push_back(URIStat(e.Bucket, e.Key));
  nlohmann::json j;
  Error err = Batch(&j, ops);
  ret->clear();
  if (j.is_array()) {
    for (auto& it : j) {
      BatchStatItemRet r;
      r.Code = it.value("code", 0);
      r.Error = it.value("error", "");
      if (it.contains("data")) r.Data = EntryFrom(it["data"]);
      ret->push_back(r);
    }
  }
  return err;
}

Error Client::BatchDelete(const std::vector<EntryPath>& entries, std::vector<BatchItemRet>* ret) {
  std::vector<std::string> ops;
  for (auto& e : entries) ops.push_back(URIDelete(e.Bucket, e.Key));
  return batchItems(ops, ret);
}

Error Client::BatchMove(const std::vector<EntryPathPair>& entries, std::vector<BatchItemRet>* ret) {
  std::vector<std::string> ops;
  for (auto& e : entries) ops.push_back(URIMove(e.Src.Bucket, e.Src.Key, e.Dest.Bucket, e.Dest.Key));
  return batchItems(ops, ret);
}

Error Client::BatchCopy(const std::vector<EntryPathPair>& entries, std::vector<BatchItemRet>* ret) {
  std::vector<std::string> ops;
  for (auto& e : entries) ops.push_back(URICopy(e.Src.Bucket, e.Src.Key, e.Dest.Bucket, e.Dest.Key));
  return batchItems(ops, ret);
}

}  // namespace kestro::vantokit::rs
