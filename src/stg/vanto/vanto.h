// The cloud bucket destination: every entry is KeyPrefix + key in Bucket.
// Files up to the threshold (and any stream that cannot be read at offsets)
// go by form upload, larger files by resumable block upload, which a later
// run resumes when a progress directory is given. Delete, Move and Copy
// report a missing entry as ErrNoSuchEntry and an existing target as
// ErrEntryExists. Read-only after opening; operations may run concurrently.
#pragma once

#include <atomic>

#include <memory>
#include <string>

#include "formutil/formutil.h"
#include "proto/proto.h"
#include "stg/vanto/progress.h"
#include "vantokit/auth.h"

namespace kestro::vanto {

using errors::Error;

// The public endpoints; a description can name others with rs_host/up_host.
inline constexpr const char* kDefaultRsHost = "https://rs.vantocloud.com";
inline constexpr const char* kDefaultUpHost = "https://up.vantocloud.com";

struct ConfigEx {
  std::string AccessKey;
  std::string SecretKey;
  std::string Bucket;
  int64_t Threshold = 0;
  std::string KeyPrefix;
  std::string PersistentOps;
  std::string PersistentNotifyUrl;
  std::string PersistentPipeline;
  std::string RsHost;
  std::string UpHost;
  static const formutil::RecordDesc& Fields();
  // "vanto:" + the options as a form, keys in ascending order.
  std::string Encode() const;
};

struct Config {
  std::string Bucket;
  std::string KeyPrefix;
  vantokit::auth::PutPolicy Policy;
  vantokit::auth::Mac Mac;
  int64_t Threshold = 0;
  std::string RsHost;
  std::string UpHost;
};

class Storage : public proto::Destination {
 public:
  explicit Storage(Config cfg) : cfg_(std::move(cfg)) {}
  Error Close() override { return {}; }
  Error Delete(const std::string& key) override;
  std::string DisplayBase() override { return cfg_.Bucket + ":" + cfg_.KeyPrefix; }
  std::vector<std::string> Shown() override;
  // The bucket, and the prefix when there is one: tasks that upload under
  // different prefixes keep separate state stores.
  std::string Eigen() override;
  int Features() override { return proto::kFeatureUtf8Keys | proto::kFeatureCopy; }
  Error Move(const std::string& src, const std::string& dest) override;
  Error Copy(const std::string& src, const std::string& dest) override;
  Error Put(const std::string& key, io::Reader& r, int64_t fsize,
            const std::string& mime) override;
  // The etag is the reply's "hash", which the upload checked against the
  // bytes it read.
  Error PutTelling(const std::string& key, io::Reader& r, int64_t fsize, const std::string& mime,
                   std::string* etag) override;
  std::string Ketag(const std::string& key) override;
  Error KetagOf(const std::string& key, std::string* etag) override;
  // One batch request each (at most proto::kBatchMax items).
  void DeleteMany(const std::vector<std::string>& keys, std::vector<Error>* out) override;
  void KetagMany(const std::vector<std::string>& keys, std::vector<std::string>* out) override;
  // Unknown where the batch or its item failed for another reason than a
  // missing key.
  void MoveSourceKetags(const std::vector<std::string>& keys,
                        std::vector<std::string>* out) override;
  void MoveMany(const std::vector<std::pair<std::string, std::string>>& moves,
                std::vector<Error>* out) override;
  void CopyMany(const std::vector<std::pair<std::string, std::string>>& copies,
                std::vector<Error>* out) override;
  // Above the threshold: blocks, read by several workers at their offsets.
  bool ReadsAtOffsets(int64_t fsize) override { return fsize > cfg_.Threshold; }
  // A signed stat of a key that cannot exist: fails when the host cannot
  // be reached or refuses the credentials.
  Error Preflight() override;
  // A service's pace is found by trying.
  bool PacedByService() override { return true; }
  // The blocks of a large file beyond its first go at once only while the
  // budget has room; refusals and time-outs are told to it.
  void ShareBudget(proto::Budget* budget) override { budget_ = budget; }
  // Block uploads send no block they have not begun.
  void Interrupt() override { interrupted_.store(true); }
  // Block uploads then go on across runs from their last finished block.
  void KeepProgressIn(const std::string& dir, proto::Claimed claimed) override;
  const Config& Cfg() const { return cfg_; }

 private:
  // KetagMany, with `unknown` where the service did not say.
  void ketags(const std::vector<std::string>& keys, std::vector<std::string>* out,
              const std::string& unknown);
  std::atomic<bool> interrupted_{false};
  proto::Budget* budget_ = nullptr;
  Error putBlocks(const std::string& entry, const std::string& token, io::ReaderAt& at,
                  int64_t fsize, const std::string& mime, nlohmann::json* reply);

  Config cfg_;
  std::shared_ptr<UploadProgress> progress_;
};

// The keys a bucket destination uses when its description names neither
// access_key nor secret_key (from a credentials file or the environment).
using proto::Credentials;

Error Parse(const std::string& cfg, ConfigEx* out);
Error OpenDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out);
Error OpenDest(const std::string& cfg, const Credentials& keys,
               std::unique_ptr<proto::Destination>* out);
// The largest threshold a description may set: just under 100 MiB.
constexpr int64_t kMaxThreshold = 104857599;
// The threshold in force for an option value.
int64_t EffectiveThreshold(int64_t option);
void Register();

}  // namespace kestro::vanto
