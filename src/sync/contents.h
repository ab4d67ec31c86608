// Contents the destination holds, for new files that hold the same bytes
// as a file stored before (copies in a photo library, a backup of a
// backup, a `cp -r` in a watched tree): such a file is copied on the
// destination's side instead of sent again.
//
// The state store notes, for each file a put stored and proved (the
// destination told its etag), which key holds that content: a note
// "\0c" + size + etag -> key, and "\0s" + size once any content of that size
// is noted. Only files a destination sends in blocks are noted and looked
// up (above its form threshold): below, a file costs about as much to send
// as to copy and prove.
//
// Claim comes before a new file is sent. A file of a size no note and no
// transfer in flight has is sent at once, unread (most files of a tree).
// Any other is read for its etag first; Claim then waits while the same
// content (or a file of that size whose content is not known yet) is on
// its way, so that of many copies that come at once one is sent and the
// others wait for it, and answers the key that holds the content, if any.
// A file claimed to be sent is in flight until its claim ends; its note is
// written as it ends (when the put proved it), before the waiters look.
//
// A note is a lead, never proof: the caller proves the copy by the
// destination's etag of it, and a note whose key is no longer recorded as
// stored is forgotten. One lock, taken only inside these calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "db/db.h"

namespace kestro::sync {

class Contents {
 public:
  // `intent`: the record value of a key whose transfer began and never
  // ended (such a key holds no proven content).
  Contents(db::DB* store, std::string intent) : store_(store), intent_(std::move(intent)) {}

  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept { *this = std::move(o); }
    Claim& operator=(Claim&& o) noexcept;
    ~Claim() { End("", ""); }
    // The etag the file was read for ("" when it was not read).
    const std::string& Etag() const { return etag_; }
    // The recorded key whose copy holds the same content, "" for none.
    const std::string& Holder() const { return holder_; }
    // The file is no longer in flight; when `key` was stored with the
    // proven `etag`, that is noted first.
    void End(const std::string& key, const std::string& etag);

   private:
    friend class Contents;
    Contents* owner_ = nullptr;  // set while the file is in flight
    int64_t size_ = 0;
    std::string etag_, holder_, flying_;
  };

  // For a new file of `size` about to be sent; `hash` reads it for its
  // etag ("" when it cannot be read).
  Claim Take(int64_t size, const std::function<std::string()>& hash);
  // The note of `etag` led to `key`, whose copy proved to hold other
  // bytes: it is dropped.
  void Forget(int64_t size, const std::string& etag);

  static std::string NoteKey(int64_t size, const std::string& etag);
  static std::string SizeKey(int64_t size);

 private:
  void end(Claim& c, const std::string& key, const std::string& etag);
  // Under mu_: whether a content of `size` is noted or on its way.
  bool mayHold(int64_t size);
  // The recorded key the note of (size, etag) leads to, "" for none.
  std::string holderOf(int64_t size, const std::string& etag);

  db::DB* store_;
  const std::string intent_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Files in flight: by size with their content not known, and by content.
  std::map<int64_t, int> unknown_;
  std::map<std::pair<int64_t, std::string>, int> known_;
};

}  // namespace kestro::sync
