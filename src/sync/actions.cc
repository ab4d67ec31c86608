#include "etag/etag.h"
#include "log/log.h"
#include "sync/syncer.h"

namespace kestro::sync {

std::string keyOf(const std::string& key, bool ignoreDirStructure) {
  if (!ignoreDirStructure) return key;
  auto pos = key.rfind('/');
  return pos == std::string::npos ? key : key.substr(pos + 1);
}

Error putFile(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
              const std::string& destKey) {
  log::Info("Putting", srcKey);
  std::unique_ptr<io::ReadCloser> reader;
  int64_t fsize = 0;
  std::string mime;
  if (Error err = src.Open(srcKey, &reader, &fsize, &mime)) return err;
  log::Debugf("Open {}: fsize: {} mime: {}\n", srcKey, fsize, mime);
  Error err = dest.Put(destKey, *reader, fsize, mime);
  reader->Close();
  if (err) return errors::Info(err, "putFile: dest.Put failed", srcKey).Detail(err);
  return {};
}

Error deleteFile(proto::Destination& dest, const std::string& key) {
  log::Info("Deleting", key);
  Error err = dest.Delete(key);
  if (!err || err == proto::ErrNoSuchEntry()) return {};
  return errors::Info(err, "deleteFile: dest.Delete failed", key).Detail(err);
}

bool hasSameFileOnDest(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
                       const std::string& destKey) {
  std::string destKetag = dest.Ketag(destKey);
  if (destKetag.empty()) return false;
  return destKetag == calSrcKetag(src, srcKey);
}

std::string calSrcKetag(proto::Source& src, const std::string& srcKey) {
  std::unique_ptr<io::ReadCloser> reader;
  int64_t fsize = 0;
  std::string mime;
  if (src.Open(srcKey, &reader, &fsize, &mime)) return "";
  std::string etag;
  Error err = etag::KetagOf(*reader, &etag);
  reader->Close();
  return err ? "" : etag;
}

}  // namespace kestro::sync
