#include "sync/syncer.h"

#include <algorithm>
#include <functional>

#include "log/log.h"

namespace kestro::sync {

Error BaseFS::IsModified(const proto::Entry& entry, bool* modified) {
  std::string value;
  Error err = Stg->Get(entry.Key, &value);
  if (err == db::ErrNotFound()) {
    *modified = true;
    return {};
  }
  if (err) {
    *modified = false;
    return err;
  }
  *modified = value != entry.Etag;
  return {};
}

namespace {
uint64_t KeyHash(const std::string& key) { return std::hash<std::string>{}(key); }
// How far the scan may run ahead of the loop.
constexpr size_t kScanAhead = 16384;
}  // namespace

Error Syncer::Startup() {
  bool entryErrors = false;
  // Hashes of the walked keys, kept only when vanished files must be
  // deleted: eight bytes a file instead of the key itself.
  std::vector<uint64_t> walked;
  Error err = cfg_.Src->Walk([&](const proto::Entry* entry, const Error& werr) {
    if (werr) {
      entryErrors = true;
      log::Errorf("Walk failed: {}\n", errors::Detail(werr));
      return;
    }
    if (stop_) return;
    if (cfg_.Deletable) walked.push_back(KeyHash(entry->Key));
    bool modified = false;
    if (Error e = base_.IsModified(*entry, &modified)) {
      log::Errorf("base.IsModified failed: {}\n", errors::Detail(e));
      return;
    }
    if (modified) taskQ_.PushWait(entry->Key, kScanAhead);
  });
  // A walk that failed or ended early must never empty the destination.
  if (cfg_.Deletable && !err && !entryErrors && !stop_) queueVanished(walked);
  return err;
}

void Syncer::queueVanished(const std::vector<uint64_t>& walkedKeys) {
  std::vector<uint64_t> walked = walkedKeys;
  std::sort(walked.begin(), walked.end());
  Error err = cfg_.Base->ForEachKey([&](const std::string& key) {
    if (std::binary_search(walked.begin(), walked.end(), KeyHash(key))) return;
    // Only keys whose entry is really gone: a file that is merely ignored
    // now stays as it is at the destination.
    proto::Entry e;
    if (cfg_.Src->Stat(key, &e) == proto::ErrNoSuchEntry()) taskQ_.PushWait(key, kScanAhead);
  });
  if (err) log::Errorf("Listing the state base failed: {}\n", errors::Detail(err));
}

Error Syncer::Watch(std::unique_ptr<proto::Watcher>* watcher) {
  return cfg_.Src->Watch(
      cfg_.Deletable,
      [this](proto::ChangedEntry changed) {
        if (changed.Rescan) {
          requestRescan();
        } else {
          taskQ_.Push(changed.Key);
        }
      },
      watcher);
}

void Syncer::requestRescan() {
  std::lock_guard<std::mutex> g(rescanMu_);
  if (stop_) return;
  rescanWanted_ = true;
  if (rescanRunning_) return;  // the running scan goes round once more
  rescanRunning_ = true;
  if (rescan_.joinable()) rescan_.join();  // a finished earlier scan
  rescan_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(rescanMu_);
        if (!rescanWanted_ || stop_) {
          rescanRunning_ = false;
          return;
        }
        rescanWanted_ = false;
      }
      log::Warn("Change events were lost; scanning the source again");
      Startup();
    }
  });
}

void Syncer::Loop(IReporter& reporter) {
  proto::Source& src = *cfg_.Src;
  proto::Destination& dest = *cfg_.Dest;
  const std::string srcBase = src.DisplayBase();
  const std::string destBase = dest.DisplayBase();
  std::string key;
  for (;;) {
    reporter.Prepare();
    if (!taskQ_.Pop(&key) || stop_.load()) return;
    log::Debug("Syncing", key);
    reporter.Start(key);

    proto::Entry entry;
    if (Error err = src.Stat(key, &entry)) {
      log::Debug("Stat failed:", err.Message());
      if (!(err == proto::ErrNoSuchEntry())) {
        log::Errorf("Stat {}{} failed: \n{}", srcBase, key, errors::Detail(err));
        continue;
      }
      if (!cfg_.Deletable) continue;
      std::string destKey = keyOf(key, cfg_.IgnoreDirStructure);
      if (Error derr = deleteFile(dest, destKey)) {
        log::Warnf("Delete {}{} failed: \n{}", destBase, destKey, errors::Detail(derr));
        taskQ_.Push(key);
        continue;
      }
      log::Infof("Delete {}{}\n", destBase, destKey);
      base_.Delete(key);
      continue;
    }

    bool modified = false;
    if (Error err = base_.IsModified(entry, &modified)) {
      log::Errorf("base.IsModified failed:\n{}", errors::Detail(err));
      continue;
    }
    if (!modified) {
      log::Debug("Unmodified, skip", key);
      continue;
    }
    std::string destKey = keyOf(key, cfg_.IgnoreDirStructure);
    Error err;
    if (cfg_.CheckExist && hasSameFileOnDest(src, dest, key, destKey)) {
      log::Infof("Skip uploading since {}{} exists and is same as {}{}", destBase, destKey,
                 srcBase, key);
    } else {
      err = putFile(src, dest, key, destKey);
    }
    if (!err) {
      log::Infof("Put {}{} => {}{}\n", srcBase, key, destBase, destKey);
      base_.Put(entry);
      continue;
    }
    if (err == proto::ErrFileEditing()) {
      taskQ_.Push(key);
      continue;
    }
    log::Warnf("Put {}{} => {}{} failed:\n{}", srcBase, key, destBase, destKey,
               errors::Detail(err));
    taskQ_.Push(key);
  }
}

void Syncer::Stop() {
  {
    std::lock_guard<std::mutex> g(rescanMu_);
    stop_.store(true);
  }
  taskQ_.Close();
  if (rescan_.joinable()) rescan_.join();
}

Error Syncer::Close() {
  if (cfg_.Base) cfg_.Base->Close();
  if (cfg_.Dest) cfg_.Dest->Close();
  if (cfg_.Src) cfg_.Src->Close();
  return {};
}

}  // namespace kestro::sync
