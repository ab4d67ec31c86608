// Directories of a destination kept open while they are being filled.
//
// A run copies the files of a directory one after another, several workers
// at once: opening the directory from the root for each file walks its path
// every time. A descriptor kept here serves the copies into the same
// directory that begin within kKeepFor of its opening; after that it is
// opened afresh from the root. It was reached without links when opened,
// and a descriptor never follows a link later; what it cannot tell is a
// directory removed or moved meanwhile, so the copies of that short while
// go where the directory went, and a removed one fails them (the caller
// then drops it and opens the directory again).
// Thread-safe; a descriptor handed out stays open until its last holder
// lets go of it.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "stg/local/dirat.h"

namespace kestro::local {

class KeptDirs {
 public:
  static constexpr std::chrono::milliseconds kKeepFor{100};
  using Fd = std::shared_ptr<const UniqueFd>;

  // The directory `rel` ("" the root, else "a/b") opened less than kKeepFor
  // ago; nullptr when none is.
  Fd Get(const std::string& rel);
  // Keeps `fd`, just opened from the root for `rel`, and hands it back.
  Fd Keep(const std::string& rel, UniqueFd fd);
  // Forgets `rel`: its descriptor failed a copy.
  void Drop(const std::string& rel);

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string rel;
    Fd fd;
    Clock::time_point opened;
  };
  std::mutex mu_;
  std::array<Kept, 8> kept_;
  size_t next_ = 0;  // the slot the next directory takes
};

}  // namespace kestro::local
