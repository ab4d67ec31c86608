/*
 * Builds the resource paths of bucket operations, posts them through Conn and decodes the JSON
 * replies. A single call appends its path to host_, while a batch sends the same paths as repeated
 * "op" form fields to /batch, so the URI builders serve both. Batch results are paired with
 * operations by position, which is why the decoders compare counts before they read items. Status
 * 298 stands for a partly failed batch: its items are decoded and the error is still returned, so
 * callers must look at both.
 */
#include "vantokit/rs.h"

#include <fmt/format.h>

#include "etag/etag.h"
#include "vantokit/reply.h"

namespace kestro::vantokit::rs {
namespace {

// Encoding keeps the slashes and spaces of a key out of the path, so the entry stays one path
// element: bucket "b" and key "a/b c" give "YjphL2IgYw==".
std::string EncodedEntryURI(const std::string& bucket, const std::string& key) {
  return etag::Base64Url(bucket + ":" + key);
}

using reply::Need;

}  // namespace

// Fields are read into a local entry that is moved to *out after the last check, so a bad reply
// leaves *out as it was. An absent field keeps its default, but a present one of the wrong type,
// null included, is an error.
Error DecodeEntry(const nlohmann::json& j, Entry* out) {
  const std::string what = "stat reply";
  Entry e;
  if (Error err = reply::Object(j, what)) return err;
  if (Error err = reply::String(j, "hash", Need::Optional, what, &e.Hash)) return err;
  // A size below zero is refused, while putTime below may take the full 64-bit range.
  if (Error err = reply::Int(j, "fsize", Need::Optional, 0, INT64_MAX, what, &e.Fsize)) return err;
  if (Error err = reply::Int(j, "putTime", Need::Optional, INT64_MIN, INT64_MAX, what, &e.PutTime))
    return err;
  if (Error err = reply::String(j, "mimeType", Need::Optional, what, &e.MimeType)) return err;
  if (Error err = reply::String(j, "customer", Need::Optional, what, &e.Customer)) return err;
  *out = std::move(e);
  return {};
}

namespace {

// One item of a batch reply: its code, its error text and, for a stat, the
// entry.
Error ItemFrom(const nlohmann::json& it, int* code, std::string* errText, Entry* data) {
  const std::string what = "batch reply item";
  if (Error err = reply::Object(it, what)) return err;
  int64_t c = 0;
  // The range 0 to 999 also makes the narrowing to int below lossless.
  if (Error err = reply::Int(it, "code", Need::Required, 0, 999, what, &c)) return err;
  *code = static_cast<int>(c);
  if (Error err = reply::String(it, "error", Need::Optional, what, errText)) return err;
  // A null data pointer marks a batch whose items have no entry to fill. For a stat, an item
  // without "data" leaves the entry at its defaults.
  if (data != nullptr && it.contains("data")) return DecodeEntry(it["data"], data);
  return {};
}

Error ItemsFrom(const nlohmann::json& j, size_t want, std::vector<BatchItemRet>* out) {
  out->clear();
  if (!j.is_array()) return reply::Bad("batch reply", "not a JSON array");
  // One item for two operations could not be matched up by index, so nothing is decoded.
  if (j.size() != want)
    return reply::Bad("batch reply", fmt::format("{} items for {} operations", j.size(), want));
  for (auto& it : j) {
    BatchItemRet r;
    if (Error err = ItemFrom(it, &r.Code, &r.Error, nullptr)) return err;
    out->push_back(r);
  }
  return {};
}

}  // namespace

Error DecodeBatchStat(const nlohmann::json& j, size_t ops, std::vector<BatchStatItemRet>* out) {
  out->clear();
  if (!j.is_array()) return reply::Bad("batch reply", "not a JSON array");
  if (j.size() != ops)
    return reply::Bad("batch reply", fmt::format("{} items for {} operations", j.size(), ops));
  for (auto& it : j) {
    BatchStatItemRet r;
    if (Error err = ItemFrom(it, &r.Code, &r.Error, &r.Data)) {
      // Drops the items decoded before the bad one, so the caller gets the whole list or none of
      // it.
      out->clear();
      return err;
    }
    out->push_back(r);
  }
  return {};
}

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
  // The MIME type is encoded too, since the slash in "text/plain" would split the path.
  return "/chgm/" + EncodedEntryURI(bucket, key) + "/mime/" + etag::Base64Url(mime);
}

Error Client::Stat(const std::string& bucket, const std::string& key, Entry* entry) {
  nlohmann::json ret;
  *entry = Entry();
  // The entry was reset first, so a failed call cannot leave an earlier result in it. An empty 200
  // reply leaves ret null, which DecodeEntry reports as not being an object.
  if (Error err = Conn.Call(&ret, host_ + URIStat(bucket, key))) return err;
  return DecodeEntry(ret, entry);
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
  // Without operations the form stays empty, and a signed call then fails with "no body" before
  // anything is sent.
  if (!ops.empty()) form["op"] = ops;
  return Conn.CallWithForm(ret, host_ + "/batch", form);
}

Error Client::batchItems(const std::vector<std::string>& ops, std::vector<BatchItemRet>* ret) {
  nlohmann::json j;
  Error err = Batch(&j, ops);
  ret->clear();
  // A batch with failed items still carries the per-item results.
  if (!err || rpc::CodeOf(err) == 298) {
    // A decoding error takes precedence over the 298; otherwise the 298 is returned below with
    // *ret filled.
    if (Error derr = ItemsFrom(j, ops.size(), ret)) return derr;
  }
  return err;
}

Error Client::BatchStat(const std::vector<EntryPath>& entries,
                        std::vector<BatchStatItemRet>* ret) {
  std::vector<std::string> ops;
  for (auto& e : entries) ops.push_back(URIStat(e.Bucket, e.Key));
  nlohmann::json j;
  Error err = Batch(&j, ops);
  ret->clear();
  // Other errors skip the decoding, which would hide them behind a complaint about the reply's
  // form; *ret stays empty.
  if (err && rpc::CodeOf(err) != 298) return err;
  if (Error derr = DecodeBatchStat(j, ops.size(), ret)) return derr;
  return err;
}

Error Client::BatchDelete(const std::vector<EntryPath>& entries, std::vector<BatchItemRet>* ret) {
  std::vector<std::string> ops;
  // Operations follow the order of entries, so (*ret)[i] is the outcome of entries[i].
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
