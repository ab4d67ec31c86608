// What one run did, counted as it happens: the scan and the loop add to it
// from their threads, the front end reads it for the progress line and the
// summary. Counters are atomic; the short list of failed keys and the file
// in progress are guarded by the record's own lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace kestro::sync {

class RunStats {
 public:
  static constexpr size_t kFailedKeysKept = 5;
  static constexpr size_t kRecentFailuresKept = 10;

  std::atomic<int64_t> checked{0};    // files the walk found and compared
  std::atomic<int64_t> queued{0};     // keys handed to the loop by the scan
  std::atomic<int64_t> unchanged{0};  // files whose fingerprint was recorded
  // Files sent and recorded, and their sizes.
  std::atomic<int64_t> uploaded{0}, uploadedBytes{0};
  // What this run sent of them: less than their sizes where an upload went
  // on from what an earlier run had sent.
  std::atomic<int64_t> uploadedSentBytes{0};
  std::atomic<int64_t> deleted{0};
  std::atomic<int64_t> moved{0};  // renamed files moved (or copied) at the destination
  // New files whose content the destination held: copied there, not sent.
  std::atomic<int64_t> copied{0};
  std::atomic<int64_t> ignored{0}, special{0}, badNames{0};
  std::atomic<int64_t> unreadable{0};  // parts of the tree the walk could not read
  std::atomic<int64_t> failed{0};      // keys that still failed after their retries
  std::atomic<int64_t> sentBytes{0};   // bytes read for uploads, finished or not
  // Bytes of resumed uploads read again to check what was sent before
  // (neither sent nor capped).
  std::atomic<int64_t> checkedBytes{0};
  // What the walk found to send, for the progress totals: bytes of new and
  // changed files (they grow until the walk ends), and bytes of such files
  // that needed no sending after all (moved, or already at the destination).
  std::atomic<int64_t> plannedBytes{0}, settledBytes{0};
  std::atomic<bool> walkDone{false};
  // For a long-running watch: every failed attempt, the keys now waiting
  // for another attempt, full scans after the first, and when the last
  // transfer succeeded (Unix seconds, 0 never).
  std::atomic<int64_t> attemptFailures{0}, failingKeys{0}, rescans{0}, lastSuccessUnix{0};
  // Steady-clock nanoseconds since which every transfer has failed, 0 when
  // the last one succeeded.
  std::atomic<int64_t> failingSinceNs{0};
  // Attempts given up because the file changed or vanished while it was
  // read: the file moved on, nothing failed.
  std::atomic<int64_t> sourceChanged{0};
  // A check: files absent at the destination, and files whose copy differs.
  std::atomic<int64_t> missing{0}, differs{0};
  // A check of a mirror: files the destination holds and the source not.
  std::atomic<int64_t> extra{0};
  // Stopped by the user: files waiting that were never attempted, and
  // files cut off in flight (what they sent is kept for the next run).
  std::atomic<int64_t> notAttempted{0}, cutOff{0};
  // When the last full scan of the source ended (Unix seconds, 0 none yet),
  // and whether one runs now.
  std::atomic<int64_t> lastScanUnix{0};
  std::atomic<bool> scanning{false};
  // Files worked on at once now, and whether that width is found by trying.
  std::atomic<int> width{0};
  std::atomic<bool> widthAuto{false};

  void AddFailed(const std::string& key) {
    failed++;
    std::lock_guard<std::mutex> g(mu_);
    if (failedKeys_.size() < kFailedKeysKept) failedKeys_.push_back(key);
  }
  std::vector<std::string> FailedKeys() {
    std::lock_guard<std::mutex> g(mu_);
    return failedKeys_;
  }
  // A failure: the last one, and the last few kept with when they came.
  // The same cause again only counts once more, whichever file it came
  // for: a destination that fails every file is one line, not one a file.
  static constexpr size_t kFailureKeysKept = 3;
  struct Failure {
    int64_t unix = 0;  // the last time it came
    std::string what;  // the cause
    int64_t times = 1;
    std::vector<std::string> keys;  // the first few files it came for
    int64_t keyCount = 0;           // files it came for, in all (a file may count twice)
  };
  // `key`: the file the failure came for ("" none).
  void SetLastError(std::string e, const std::string& key = "") {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::lock_guard<std::mutex> g(mu_);
    // The same cause seen a moment ago (with another between, as a probe
    // of the destination and the files it fails come in turns) is brought
    // forward and counted, not told again.
    auto same = std::find_if(recent_.begin(), recent_.end(),
                             [&](const Failure& f) { return f.what == e; });
    if (same != recent_.end()) {
      Failure f = std::move(*same);
      recent_.erase(same);
      recent_.push_back(std::move(f));
    } else {
      recent_.push_back({now, e, 0, {}, 0});
      if (recent_.size() > kRecentFailuresKept) recent_.pop_front();
    }
    Failure& f = recent_.back();
    f.unix = now;
    f.times++;
    if (!key.empty() && std::find(f.keys.begin(), f.keys.end(), key) == f.keys.end()) {
      f.keyCount++;
      if (f.keys.size() < kFailureKeysKept) f.keys.push_back(key);
    }
    lastError_ = key.empty() ? std::move(e) : key + ": " + e;
  }
  // Newest first.
  std::vector<Failure> RecentFailures() {
    std::lock_guard<std::mutex> g(mu_);
    return {recent_.rbegin(), recent_.rend()};
  }
  std::string LastError() {
    std::lock_guard<std::mutex> g(mu_);
    return lastError_;
  }
  // One file being sent: `done` is what the destination holds of it (sent
  // now, or found sent by an earlier run and checked), `sent` what this run
  // sent, from its first byte on (steady-clock nanoseconds, 0 while none
  // has gone: it waits for its turn under the cap, or for the destination).
  struct Transfer {
    std::string key;
    int64_t size = 0;
    std::atomic<int64_t> done{0}, sent{0};
    std::atomic<int64_t> firstByteNs{0};
    void Sent(int64_t n) {
      if (firstByteNs.load(std::memory_order_relaxed) == 0) {
        int64_t none = 0;
        firstByteNs.compare_exchange_strong(
            none, std::chrono::steady_clock::now().time_since_epoch().count());
      }
      sent += n;
      done += n;
    }
  };
  struct TransferView {
    std::string key;
    int64_t size = 0, done = 0, sent = 0;
    double seconds = 0;  // since its first byte went; 0: none has yet
    bool Moving() const { return sent > 0; }
  };
  std::shared_ptr<Transfer> BeginTransfer(const std::string& key, int64_t size) {
    auto t = std::make_shared<Transfer>();
    t->key = key;
    t->size = size;
    std::lock_guard<std::mutex> g(mu_);
    inFlight_.push_back(t);
    return t;
  }
  void EndTransfer(const std::shared_ptr<Transfer>& t) {
    std::lock_guard<std::mutex> g(mu_);
    std::erase(inFlight_, t);
  }
  // The files being sent, largest first, at most `max` of them; `*count`
  // gets how many there are in all.
  std::vector<TransferView> InFlight(size_t max, size_t* count = nullptr) {
    std::vector<TransferView> v;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (count) *count = inFlight_.size();
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (auto& t : inFlight_) {
        const int64_t first = t->firstByteNs.load();
        v.push_back({t->key, t->size, t->done.load(), t->sent.load(),
                     first == 0 ? 0.0 : double(now - first) / 1e9});
      }
    }
    std::stable_sort(v.begin(), v.end(),
                     [](const TransferView& a, const TransferView& b) { return a.size > b.size; });
    if (v.size() > max) v.resize(max);
    return v;
  }

  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

 private:
  std::mutex mu_;
  std::vector<std::string> failedKeys_;
  std::string lastError_;
  std::deque<Failure> recent_;
  std::vector<std::shared_ptr<Transfer>> inFlight_;
};

}  // namespace kestro::sync
