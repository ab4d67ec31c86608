/*
 * Decides whether a new file is sent or can be copied from a key that already holds its bytes.
 * Take either returns a Claim that counts the file as in flight, or names a holder; ending the
 * claim writes the note, lowers the count and wakes the waiters. The store keeps the notes, while
 * unknown_ and known_ count the transfers under mu_.
 */
#include "sync/contents.h"

#include <fmt/format.h>

#include "log/log.h"

namespace kestro::sync {

// The length is given because the prefix starts with a NUL, at which a plain C string would end.
std::string Contents::SizeKey(int64_t size) {
  // Fixed width, so that the notes of one size sort together.
  return std::string("\0s", 2) + fmt::format("{:016x}", size);
}

std::string Contents::NoteKey(int64_t size, const std::string& etag) {
  return std::string("\0c", 2) + fmt::format("{:016x}", size) + etag;
}

Contents::Claim& Contents::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    End("", "");
    owner_ = o.owner_;
    size_ = o.size_;
    etag_ = std::move(o.etag_);
    holder_ = std::move(o.holder_);
    flying_ = std::move(o.flying_);
    o.owner_ = nullptr;
  }
  return *this;
}

void Contents::Claim::End(const std::string& key, const std::string& etag) {
  if (owner_ == nullptr) return;
  Contents* owner = owner_;
  // Cleared before the call, so that a second End, or the destructor, cannot lower the count
  // twice.
  owner_ = nullptr;
  owner->end(*this, key, etag);
}

bool Contents::mayHold(int64_t size) {
  if (unknown_.count(size) > 0) return true;
  // Pairs sort by size first, so the empty etag lands on the first content of this size, if there
  // is one.
  auto it = known_.lower_bound({size, ""});
  if (it != known_.end() && it->first.first == size) return true;
  std::string v;
  return !store_->Get(SizeKey(size), &v);
}

std::string Contents::holderOf(int64_t size, const std::string& etag) {
  std::string key, value;
  if (store_->Get(NoteKey(size, etag), &key)) return "";
  // Only a key recorded as stored holds a content (a put that began and
  // never ended, or a file deleted since, does not).
  if (key.empty() || store_->Get(key, &value) || value == intent_) {
    store_->Delete(NoteKey(size, etag));
    return "";
  }
  return key;
}

Contents::Claim Contents::Take(int64_t size, const std::function<std::string()>& hash) {
  Claim c;
  c.size_ = size;
  std::unique_lock<std::mutex> lk(mu_);
  if (!mayHold(size)) {
    // Counted under the same lock as the check, so the next file of this size sees it and is
    // hashed.
    unknown_[size]++;
    c.owner_ = this;
    return c;
  }
  // Reading a file can be slow, so other claims go on meanwhile; the wait below checks the state
  // afresh.
  lk.unlock();
  c.etag_ = hash();
  lk.lock();
  if (c.etag_.empty()) {
    // Unreadable now: sent as usual (the put tells what became of it).
    unknown_[size]++;
    c.owner_ = this;
    return c;
  }
  const std::pair<int64_t, std::string> content{size, c.etag_};
  cv_.wait(lk, [&] {
    auto k = known_.find(content);
    return unknown_.count(size) == 0 && (k == known_.end() || k->second == 0);
  });
  c.holder_ = holderOf(size, c.etag_);
  // With a holder found, owner_ stays null: nothing is in flight, and End does nothing.
  if (c.holder_.empty()) {
    known_[content]++;
    c.flying_ = c.etag_;
    c.owner_ = this;
  }
  return c;
}

void Contents::end(Claim& c, const std::string& key, const std::string& etag) {
  if (!key.empty() && !etag.empty()) {
    if (errors::Error err = store_->Put(NoteKey(c.size_, etag), key); !err)
      store_->Put(SizeKey(c.size_), "");
    else
      log::Debugf("Noting the content of {} failed: {}", log::Printable(key), err.Message());
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // An empty flying_ means the file was counted by size alone, so unknown_ is lowered rather
    // than known_.
    if (c.flying_.empty()) {
      if (--unknown_[c.size_] == 0) unknown_.erase(c.size_);
    } else {
      auto it = known_.find({c.size_, c.flying_});
      if (it != known_.end() && --it->second == 0) known_.erase(it);
    }
  }
  // Waiters may want different contents, so all are woken and each checks its own condition.
  cv_.notify_all();
}

void Contents::Forget(int64_t size, const std::string& etag) {
  store_->Delete(NoteKey(size, etag));
}

}  // namespace kestro::sync
