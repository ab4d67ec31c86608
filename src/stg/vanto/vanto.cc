/*
 * Makes a bucket of the service usable as a destination: descriptions are parsed and checked into
 * a Config, and Storage carries out the operations with it. Each operation puts KeyPrefix before
 * the key, signs with the configured keys, and turns the service's codes into the errors the
 * engine knows. Uploads go either as one form or as blocks; the block path can go on from an
 * earlier run once KeepProgressIn has given it a directory. Both paths watch interrupted_ and
 * report a busy service to budget_ when there is one.
 */
#include "stg/vanto/vanto.h"

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "log/log.h"
#include "stg/stg.h"
#include "vantokit/form.h"
#include "vantokit/reply.h"
#include "vantokit/resumable.h"
#include "vantokit/rs.h"

namespace kestro::vanto {

using formutil::MakeField;

// The table is built at the first call and shared from then on. Its tags are the parameter names
// of a description, and Encode writes the same names by hand, so a new field has to be added in
// both places to survive a round trip.
const formutil::RecordDesc& ConfigEx::Fields() {
  static const formutil::RecordDesc d{{
      MakeField("AccessKey", R"(json:"access_key")", &ConfigEx::AccessKey),
      MakeField("SecretKey", R"(json:"secret_key")", &ConfigEx::SecretKey),
      MakeField("Bucket", R"(json:"bucket")", &ConfigEx::Bucket),
      MakeField("Threshold", R"(json:"threshold")", &ConfigEx::Threshold),
      MakeField("KeyPrefix", R"(json:"key_prefix")", &ConfigEx::KeyPrefix),
      MakeField("PersistentOps", R"(json:"persistent_ops")", &ConfigEx::PersistentOps),
      MakeField("PersistentNotifyUrl", R"(json:"persistent_notify_url")",
                &ConfigEx::PersistentNotifyUrl),
      MakeField("PersistentPipeline", R"(json:"persistent_pipeline")",
                &ConfigEx::PersistentPipeline),
      MakeField("RsHost", R"(json:"rs_host")", &ConfigEx::RsHost),
      MakeField("UpHost", R"(json:"up_host")", &ConfigEx::UpHost),
  }};
  return d;
}

// The reverse of Parse. Empty fields and a zero threshold are left out, since they read back as
// the same defaults; the bucket is written even when empty. The result holds the secret key in
// plain text.
std::string ConfigEx::Encode() const {
  formutil::Form f;
  f["bucket"] = {Bucket};
  if (Threshold != 0) f["threshold"] = {std::to_string(Threshold)};
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) f[k] = {v};
  };
  add("key_prefix", KeyPrefix);
  add("access_key", AccessKey);
  add("secret_key", SecretKey);
  add("persistent_ops", PersistentOps);
  add("persistent_pipeline", PersistentPipeline);
  add("persistent_notify_url", PersistentNotifyUrl);
  add("rs_host", RsHost);
  add("up_host", UpHost);
  return "vanto:" + formutil::Encode(f);
}

// Anything outside 1 to kMaxThreshold becomes 1 MiB: 0 gives 1048576, 1 stays 1. OpenDest has
// already refused negative and too large values, so there only 0 takes the default.
int64_t EffectiveThreshold(int64_t option) {
  return option >= 1 && option <= kMaxThreshold ? option : 1048576;
}

Error Parse(const std::string& cfg, ConfigEx* out) {
  return stg::ParseQueryConfig(cfg, "vanto:", out);
}

Error OpenDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out) {
  // With empty fallback keys, the description itself must carry both of them.
  return OpenDest(cfg, Credentials{}, out);
}

Error OpenDest(const std::string& cfg, const Credentials& keys,
               std::unique_ptr<proto::Destination>* out) {
  ConfigEx c;
  if (Error err = Parse(cfg, &c))
    return errors::Info(err, "vanto.OpenConfig: Parse failed").Detail(err);
  // The fallback keys come in as a pair or not at all. A description with only an access_key is
  // not completed with a secret from elsewhere, which could belong to another account; it fails
  // below as lacking secret_key.
  if (c.AccessKey.empty() && c.SecretKey.empty()) {
    c.AccessKey = keys.AccessKey;
    c.SecretKey = keys.SecretKey;
  }
  if (c.Bucket.empty())
    return errors::Info(errors::EINVALError(),
                        "a bucket destination names its bucket: add bucket=NAME to the "
                        "description");
  // Collected before failing, so that one message names both keys when both are missing.
  std::vector<std::string> missing;
  if (c.AccessKey.empty()) missing.push_back("access_key");
  if (c.SecretKey.empty()) missing.push_back("secret_key");
  if (!missing.empty()) {
    std::string list;
    for (auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return errors::Info(errors::EINVALError(),
                        "bucket destination lacks " + list +
                            " (give both in the description, in a \"credentials_file\", or in "
                            "KESTRO_ACCESS_KEY and KESTRO_SECRET_KEY)");
  }
  if (c.Threshold < 0 || c.Threshold > kMaxThreshold)
    return errors::Info(errors::EINVALError(),
                        fmt::format("threshold is from 0 (the default, 1 MiB) to {} bytes "
                                    "(under 100 MiB), not {}",
                                    kMaxThreshold, c.Threshold));
  Config conf;
  conf.Bucket = c.Bucket;
  conf.KeyPrefix = c.KeyPrefix;
  conf.Policy.Expires = 2592000;
  conf.Policy.PersistentOps = c.PersistentOps;
  conf.Policy.PersistentNotifyUrl = c.PersistentNotifyUrl;
  conf.Policy.PersistentPipeline = c.PersistentPipeline;
  conf.Mac = {c.AccessKey, c.SecretKey};
  conf.Threshold = EffectiveThreshold(c.Threshold);
  // "127.0.0.1:9000" would be taken for a path, and every request would
  // fail with a reply that says nothing of the cause.
  for (auto [name, url] : {std::pair<const char*, const std::string*>{"rs_host", &c.RsHost},
                           {"up_host", &c.UpHost}}) {
    // Empty is allowed here and stands for the public service; whether the two hosts fit together
    // is checked after the loop.
    if (url->empty()) continue;
    std::string_view rest = url->starts_with("http://")    ? std::string_view(*url).substr(7)
                            : url->starts_with("https://") ? std::string_view(*url).substr(8)
                                                           : std::string_view();
    if (rest.empty() || rest[0] == '/' || rest.find_first_of(" \t\r\n") != rest.npos)
      return errors::New(fmt::format(
          "{} \"{}\" is not a URL: give it as http://HOST[:PORT] or https://HOST[:PORT]", name,
          log::Printable(*url)));
  }
  // Half the endpoints would send the other half of the requests, with
  // their signed tokens, to the public service the user never named.
  if (c.RsHost.empty() != c.UpHost.empty())
    return errors::New(fmt::format(
        "bucket {}: {} is given without {}: give both (rs_host for stats and deletions, "
        "up_host for uploads), or neither for the public service",
        log::Printable(c.Bucket), c.RsHost.empty() ? "up_host" : "rs_host",
        c.RsHost.empty() ? "rs_host" : "up_host"));
  conf.RsHost = c.RsHost.empty() ? kDefaultRsHost : c.RsHost;
  conf.UpHost = c.UpHost.empty() ? kDefaultUpHost : c.UpHost;
  while (conf.RsHost.ends_with('/')) conf.RsHost.pop_back();
  while (conf.UpHost.ends_with('/')) conf.UpHost.pop_back();
  *out = std::make_unique<Storage>(std::move(conf));
  return {};
}

// Has to run before a "vanto:" description is opened through the registry. OpenDest is overloaded,
// so the lambda picks the form that takes fallback keys, and KeyedDestCreator fits it to what
// RegisterDest accepts.
void Register() {
  stg::RegisterDest("vanto", stg::KeyedDestCreator(
                                 [](const std::string& cfg, const Credentials& keys,
                                    std::unique_ptr<proto::Destination>* out) {
                                   return OpenDest(cfg, keys, out);
                                 }));
}

namespace {
// Built anew for each operation from the Config alone, so operations share no client state. The
// auth transport wraps the platform's and signs with cfg.Mac.
vantokit::rs::Client RsClient(const Config& cfg) {
  return vantokit::rs::Client(
      vantokit::rpc::Client(
          std::make_shared<vantokit::auth::Transport>(cfg.Mac, vantokit::rpc::PlatformTransport())),
      cfg.RsHost);
}

// Failures that say the destination as a whole is unusable get a root
// cause the engine recognises; the service's own error stays the reason.
Error MarkUnusable(const Error& err) {
  if (!err) return err;
  // The telling code may sit in the root cause or deeper in the chain, so both are looked at. An
  // error that fits neither case is returned untouched, and the caller sees the service's own.
  for (const Error& e : {errors::Err(err), errors::Innermost(err)}) {
    int code = vantokit::rpc::CodeOf(e);
    if (code == 401 || code == 403)
      return errors::Info(proto::ErrAuthFailed(), "credentials rejected").Detail(err);
    if (vantokit::rpc::IsUnreachable(e))
      return errors::Info(proto::ErrUnreachable(), "service unreachable").Detail(err);
  }
  return err;
}

// Codes 612 and 614 concern a single object and say nothing against the destination, so they are
// sorted out before the error is examined for an unusable one.
Error MapError(const Error& err) {
  switch (vantokit::rpc::CodeOf(err)) {
    case 612: return proto::ErrNoSuchEntry();
    case 614: return proto::ErrEntryExists();
    default: return MarkUnusable(err);
  }
}

// Enough of the access key to tell accounts apart in a message.
std::string ShortKey(const std::string& ak) {
  // A key of five or more bytes is cut to four and an ellipsis; a shorter one is shown whole.
  return ak.size() <= 4 ? ak : ak.substr(0, 4) + "\u2026";
}
}  // namespace

// A 612 is the good answer here: the request was accepted and the key is merely missing. Rejected
// keys and an unreachable host end the check at once, since they are clear answers. Any other
// error is tried up to three times with pauses of 200, 400 and 600 ms, and then let pass with a
// warning, so a passing fault does not keep a task from starting.
Error Storage::Preflight() {
  // A stat of a key that cannot exist: signed like every bucket operation,
  // so it shows whether the host answers and accepts the credentials.
  Error err;
  for (int attempt = 1; attempt <= 3; attempt++) {
    vantokit::rs::Entry e;
    err = RsClient(cfg_).Stat(cfg_.Bucket, cfg_.KeyPrefix + ".kestro-preflight-check", &e);
    Error root = errors::Err(err);
    int code = vantokit::rpc::CodeOf(root);
    if (!err || code == 612) return {};
    if (code == 401 || code == 403)
      return errors::Info(proto::ErrAuthFailed(),
                          fmt::format("authentication failed for access key {} ({} {})",
                                      ShortKey(cfg_.Mac.AccessKey), code, root.Message()))
          .Detail(err);
    if (vantokit::rpc::IsUnreachable(root))
      return errors::Info(proto::ErrUnreachable(),
                          fmt::format("cannot reach {} for bucket {}: {}", cfg_.RsHost,
                                      cfg_.Bucket, root.Message()))
          .Detail(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
  // A service that answers, but oddly: the uploads will tell.
  log::Warnf("Checking bucket {} failed: {}; going on", cfg_.Bucket, err.Message());
  return {};
}

std::vector<std::string> Storage::Shown() {
  std::string s = "bucket " + cfg_.Bucket;
  if (!cfg_.KeyPrefix.empty()) s += " under " + cfg_.KeyPrefix;
  if (cfg_.RsHost != kDefaultRsHost) s += " at " + log::HideUserInfo(cfg_.RsHost);
  return {s};
}

std::string Storage::Eigen() {
  std::string id = cfg_.KeyPrefix.empty() ? cfg_.Bucket : cfg_.Bucket + ":" + cfg_.KeyPrefix;
  // Another service holds other objects under the same bucket name: its
  // endpoints are part of the identity, though not the default ones, so
  // the stores of existing tasks keep their names.
  if (cfg_.RsHost != kDefaultRsHost || cfg_.UpHost != kDefaultUpHost)
    id += "@" + cfg_.RsHost + "," + cfg_.UpHost;
  return id;
}

Error Storage::Put(const std::string& key, io::Reader& r, int64_t fsize, const std::string& mime) {
  std::string etag;
  return PutTelling(key, r, fsize, mime, &etag);
}

Error Storage::PutTelling(const std::string& key, io::Reader& r, int64_t fsize,
                          const std::string& mime, std::string* etag) {
  // Cleared first, so after a failure, or a reply without a hash, the caller finds it empty and
  // not holding an older value.
  etag->clear();
  nlohmann::json reply;
  // Both uploads succeed only when the reply's "hash" is the etag of the
  // bytes read.
  auto told = [&](Error err) {
    // The reply is captured by reference and read only after the upload has filled it. A missing
    // hash does not turn a successful upload into a failure.
    if (!err && reply.is_object() && reply.contains("hash") && reply["hash"].is_string())
      *etag = reply["hash"].get<std::string>();
    return err;
  };
  std::string entry = cfg_.KeyPrefix + key;
  // A copy, because the scope is set to this one entry; cfg_.Policy stays as the template for the
  // next upload, which gets a token of its own.
  vantokit::auth::PutPolicy policy = cfg_.Policy;
  policy.Scope = cfg_.Bucket + ":" + entry;
  std::string token = policy.Token(cfg_.Mac);
  // Blocks are read at offsets, which a plain stream cannot do. Such a reader goes through the
  // form upload even where the size alone would call for blocks.
  auto* at = dynamic_cast<io::ReaderAt*>(&r);
  if (ReadsAtOffsets(fsize) && at != nullptr)
    return told(MarkUnusable(putBlocks(entry, token, *at, fsize, mime, &reply)));
  vantokit::form::PutExtra extra;
  extra.MimeType = mime;
  extra.Stop = &interrupted_;
  Error err = vantokit::form::Put2(cfg_.UpHost, &reply, token, entry, r, fsize, &extra);
  // The block path reports this through a callback of its own in putBlocks.
  if (budget_ != nullptr && err && vantokit::rpc::IsBusy(err)) budget_->Busy();
  // A stop may show as a cancelled request or as some other error while the flag is set; both are
  // told as an interruption. An upload that finished before the stop took hold has no error and
  // still counts as done.
  if (errors::Err(err) == vantokit::rpc::ErrCanceled() || interrupted_.load()) {
    if (err) return proto::ErrInterrupted();
  }
  return told(MarkUnusable(err));
}

// Until this is called, block uploads start from the beginning and leave no record.
void Storage::KeepProgressIn(const std::string& dir, proto::Claimed) {
  progress_ = std::make_shared<UploadProgress>(dir);
}

Error Storage::putBlocks(const std::string& entry, const std::string& token, io::ReaderAt& at,
                         int64_t fsize, const std::string& mime, nlohmann::json* reply) {
  namespace resumable = vantokit::resumable;
  // Rounds up: kBlockSize bytes make 1 block, and one byte more makes 2.
  size_t count = static_cast<size_t>((fsize + resumable::kBlockSize - 1) / resumable::kBlockSize);
  // An empty identity switches off everything to do with resuming below: loading, saving and
  // forgetting. It is empty without a progress directory, or when the reader has no identity to
  // give.
  std::string identity = progress_ ? at.Identity() : "";
  std::vector<resumable::BlkputRet> blocks(count);
  // Fills blocks in place with what was sent before; at 0 they are left empty and the upload is a
  // fresh one.
  int resumed = identity.empty() ? 0 : progress_->Load(entry, identity, fsize, &blocks);
  if (resumed > 0)
    log::Infof("Resuming the upload of {}: {} of {} blocks were sent before", entry, resumed,
               count);
  // The finished blocks as the workers report them; the workers' own
  // records are theirs to change meanwhile.
  std::mutex mu;
  std::vector<resumable::BlkputRet> done = blocks;
  resumable::PutExtra extra;
  extra.MimeType = mime;
  // The upload reads the earlier contexts from here and writes its own into it, so blocks must
  // outlive the Put and keep its size.
  extra.Progresses = &blocks;
  extra.Stop = &interrupted_;
  // Lets the upload ask for more of a shared allowance, hand it back, and report a busy service.
  // Without a budget the callbacks stay unset.
  if (budget_ != nullptr) {
    extra.TakeMore = [this] { return budget_->TryTake(); };
    extra.GiveBack = [this] { budget_->Give(); };
    extra.Busy = [this] { budget_->Busy(); };
  }
  if (!identity.empty()) {
    extra.Notify = [&](int idx, int blkSize, const resumable::BlkputRet& ret) {
      // A report about part of a block is passed over, so the file is rewritten once per finished
      // block and not once per chunk.
      if (ret.Offset != static_cast<uint32_t>(blkSize)) return;
      // Held across Save as well: otherwise a worker with an older state of done could write its
      // file last and lose a block that another had just recorded.
      std::lock_guard<std::mutex> g(mu);
      done[static_cast<size_t>(idx)] = ret;
      progress_->Save(entry, identity, fsize, done);
    };
  }
  Error err = resumable::Put(cfg_.UpHost, reply, token, entry, at, fsize, &extra);
  // Tried again only if earlier blocks were used: without them a 701 cannot come from an old
  // record, and a second attempt would start from the same point. The code may be in the root
  // cause or deeper, as in MarkUnusable.
  if (err && resumed > 0 &&
      (vantokit::rpc::CodeOf(errors::Err(err)) == 701 ||
       vantokit::rpc::CodeOf(errors::Innermost(err)) == 701)) {
    // The service no longer knows the earlier blocks: from the beginning.
    log::Infof("The earlier blocks of {} expired; sending it from the beginning", entry);
    progress_->Forget(entry);
    // extra still points at this vector, so it is emptied in place. done has to be reset with it,
    // or the next Notify would write the expired contexts back to disk.
    blocks.assign(count, {});
    done = blocks;
    err = resumable::Put(cfg_.UpHost, reply, token, entry, at, fsize, &extra);
  }
  // Kept only for a failure a later run can go on from: not when the
  // service stored something other than what was read.
  if (!identity.empty() && (!err || err == resumable::ErrFileChanged() ||
                            errors::Err(err) == vantokit::reply::ErrNotStored()))
    progress_->Forget(entry);
  // Saved from blocks and not from done, because Notify adds only whole blocks to done, while
  // blocks also carries the offsets reached inside unfinished ones. Other failures keep the file
  // as the last Notify left it.
  if (err == resumable::ErrStopped()) {
    // Cut off by a stop: what the service confirmed of the blocks in
    // flight (their chunks) is kept too, for the next run to go on from.
    if (!identity.empty()) progress_->Save(entry, identity, fsize, blocks);
    return proto::ErrInterrupted();
  }
  return err;
}

// A missing object comes back as ErrNoSuchEntry, so the caller can tell it from a deletion that
// went wrong.
Error Storage::Delete(const std::string& key) {
  return MapError(RsClient(cfg_).Delete(cfg_.Bucket, cfg_.KeyPrefix + key));
}

// Source and target are both in this bucket and under the same prefix. A target the service
// reports as taken gives ErrEntryExists, which the caller can test for.
Error Storage::Move(const std::string& src, const std::string& dest) {
  return MapError(
      RsClient(cfg_).Move(cfg_.Bucket, cfg_.KeyPrefix + src, cfg_.Bucket, cfg_.KeyPrefix + dest));
}

Error Storage::Copy(const std::string& src, const std::string& dest) {
  return MapError(
      RsClient(cfg_).Copy(cfg_.Bucket, cfg_.KeyPrefix + src, cfg_.Bucket, cfg_.KeyPrefix + dest));
}

// An empty result may mean a missing object or a failed request; KetagOf keeps the two apart.
std::string Storage::Ketag(const std::string& key) {
  vantokit::rs::Entry e;
  if (RsClient(cfg_).Stat(cfg_.Bucket, cfg_.KeyPrefix + key, &e)) return "";
  return e.Hash;
}

// A missing object is a success with an empty etag here, so an error means that the question could
// not be answered.
Error Storage::KetagOf(const std::string& key, std::string* etag) {
  etag->clear();
  vantokit::rs::Entry e;
  if (Error err = RsClient(cfg_).Stat(cfg_.Bucket, cfg_.KeyPrefix + key, &e)) {
    Error mapped = MapError(err);
    return mapped == proto::ErrNoSuchEntry() ? Error() : mapped;
  }
  *etag = e.Hash;
  return {};
}

namespace {
// One item of a batch reply as the error the single request would give.
Error ItemError(int code, const std::string& text) {
  // Either code is a success. Any other is wrapped as an ErrorInfo, where CodeOf finds it, so that
  // an item with code 612 becomes ErrNoSuchEntry just as in a single Delete.
  if (code == 200 || code == 204) return {};
  auto e = std::make_shared<vantokit::rpc::ErrorInfo>();
  e->Code = code;
  e->Err = text;
  return MapError(Error(e));
}

// The items' results of one batch request: each item's own, or, when the
// request failed as a whole (or its reply does not fit the request), the
// request's error for every item.
void ItemResults(const Error& err, const std::vector<vantokit::rs::BatchItemRet>& items,
                 size_t n, std::vector<Error>* out) {
  out->clear();
  // Results are matched to the request by position, so a different count makes all of them
  // useless. Two items for three keys, with no request error, give the mismatch error three times.
  // With the right count the items' own codes decide, even if err is set.
  if (items.size() != n) {
    Error whole = err ? MapError(err) : errors::New("the batch reply does not match the request");
    out->assign(n, whole);
    return;
  }
  for (auto& item : items) out->push_back(ItemError(item.Code, item.Error));
}
}  // namespace

// The result at an index belongs to the key at that index. An empty list sends no request and
// gives an empty result.
void Storage::DeleteMany(const std::vector<std::string>& keys, std::vector<Error>* out) {
  std::vector<vantokit::rs::EntryPath> entries;
  for (auto& k : keys) entries.push_back({cfg_.Bucket, cfg_.KeyPrefix + k});
  std::vector<vantokit::rs::BatchItemRet> items;
  Error err = entries.empty() ? Error() : RsClient(cfg_).BatchDelete(entries, &items);
  ItemResults(err, items, keys.size(), out);
}

namespace {
// One batch of (src, dest) pairs in this bucket: moves or copies.
using PairBatch = Error (vantokit::rs::Client::*)(const std::vector<vantokit::rs::EntryPathPair>&,
                                                  std::vector<vantokit::rs::BatchItemRet>*);
// The operation comes in as a pointer to a member of the client, so that moves and copies share
// the prefixing, the handling of an empty list and the matching of results.
void PairsMany(const Config& cfg, PairBatch op,
               const std::vector<std::pair<std::string, std::string>>& pairs,
               std::vector<Error>* out) {
  std::vector<vantokit::rs::EntryPathPair> entries;
  for (auto& [from, to] : pairs)
    entries.push_back({{cfg.Bucket, cfg.KeyPrefix + from}, {cfg.Bucket, cfg.KeyPrefix + to}});
  std::vector<vantokit::rs::BatchItemRet> items;
  vantokit::rs::Client client = RsClient(cfg);
  Error err = entries.empty() ? Error() : (client.*op)(entries, &items);
  ItemResults(err, items, pairs.size(), out);
}
}  // namespace

void Storage::MoveMany(const std::vector<std::pair<std::string, std::string>>& moves,
                       std::vector<Error>* out) {
  // Each pair is judged on its own: one target already taken does not hide the success of the
  // others.
  PairsMany(cfg_, &vantokit::rs::Client::BatchMove, moves, out);
}

void Storage::CopyMany(const std::vector<std::pair<std::string, std::string>>& copies,
                       std::vector<Error>* out) {
  PairsMany(cfg_, &vantokit::rs::Client::BatchCopy, copies, out);
}

void Storage::KetagMany(const std::vector<std::string>& keys, std::vector<std::string>* out) {
  // Unknown (a failed request) is told as such, never as absent: the
  // caller asks key by key.
  ketags(keys, out, proto::Destination::kEtagUnknown);
}

// The names are looked up as they are, with the same batch request as in KetagMany, so a source
// that is gone gives an empty string.
void Storage::MoveSourceKetags(const std::vector<std::string>& keys,
                               std::vector<std::string>* out) {
  ketags(keys, out, proto::Destination::kEtagUnknown);
}

void Storage::ketags(const std::vector<std::string>& keys, std::vector<std::string>* out,
                     const std::string& unknown) {
  std::vector<vantokit::rs::EntryPath> entries;
  for (auto& k : keys) entries.push_back({cfg_.Bucket, cfg_.KeyPrefix + k});
  std::vector<vantokit::rs::BatchStatItemRet> items;
  Error err = entries.empty() ? Error() : RsClient(cfg_).BatchStat(entries, &items);
  // All entries start as unknown and are overwritten only by a clear answer, so returning early on
  // a short or missing reply leaves the right value everywhere. Codes 200, 612 and 500 would give
  // the hash, an empty string and unknown, in that order.
  out->assign(keys.size(), unknown);
  if (items.size() != keys.size()) return;
  for (size_t i = 0; i < items.size(); i++) {
    if (items[i].Code == 200) (*out)[i] = items[i].Data.Hash;
    else if (items[i].Code == 612) (*out)[i] = "";
  }
}

}  // namespace kestro::vanto
