/*
 * Looks directories up by name in a small array under one mutex; a null descriptor marks a slot
 * empty, whatever its name.
 */
#include "stg/local/keptdirs.h"

namespace kestro::local {

KeptDirs::Fd KeptDirs::Get(const std::string& rel) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> g(mu_);
  for (Kept& k : kept_) {
    if (!k.fd || k.rel != rel) continue;
    // Age runs from the opening; being used does not renew it.
    if (now - k.opened < kKeepFor) return k.fd;
    k.fd.reset();
    return nullptr;
  }
  return nullptr;
}

KeptDirs::Fd KeptDirs::Keep(const std::string& rel, UniqueFd fd) {
  Fd kept = std::make_shared<const UniqueFd>(std::move(fd));
  const auto now = Clock::now();
  std::lock_guard<std::mutex> g(mu_);
  Kept* slot = nullptr;
  // Reusing the slot keeps one live entry per name, so Get can stop at its first match.
  for (Kept& k : kept_)
    if (k.fd && k.rel == rel) slot = &k;  // opened again by another copy meanwhile
  if (!slot) {
    // Slots are taken in turn, 0 after 7, even when Drop has emptied another.
    slot = &kept_[next_];
    next_ = (next_ + 1) % kept_.size();
  }
  *slot = Kept{rel, kept, now};
  return kept;
}

void KeptDirs::Drop(const std::string& rel) {
  std::lock_guard<std::mutex> g(mu_);
  for (Kept& k : kept_)
    if (k.fd && k.rel == rel) k.fd.reset();
}

}  // namespace kestro::local
