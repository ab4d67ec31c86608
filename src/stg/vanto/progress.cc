/*
 * Remembers on disk which blocks of an upload the service has taken, so that a later run can skip
 * them. Save writes a temporary file and renames it into place; Load reads it back and leaves the
 * judging to Parse, which takes a file as a whole or not at all. The mutex covers the directory
 * and the sweep flag, while Parse shares no state. An unreadable or unfitting file counts as no
 * progress, and a failed write is just logged, so neither stops an upload.
 */
#include "stg/vanto/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "etag/etag.h"
#include "io/io.h"
#include "log/log.h"

namespace kestro::vanto {

namespace fs = std::filesystem;
using nlohmann::json;
using vantokit::resumable::BlkputRet;
using vantokit::resumable::kBlockSize;

namespace {
// Counted from the last write of a file, so every Save of a key starts its week anew.
constexpr auto kKeepFor = std::chrono::hours(24 * 7);

// The last block takes what the others leave: for a file of 2 * kBlockSize + 10 bytes in 3 blocks,
// index 2 gives 10. The count must be the one that follows from fsize.
int64_t BlockSizeOf(size_t idx, size_t count, int64_t fsize) {
  return idx + 1 == count ? fsize - static_cast<int64_t>(idx) * kBlockSize : kBlockSize;
}
}  // namespace

UploadProgress::UploadProgress(std::string dir) : dir_(std::move(dir)) {}

// Hashing turns a key of any length, slashes included, into 40 hex digits that fit in one flat
// directory. The key cannot be read back from the name, which is why it is also stored in the file
// and compared by Parse.
std::string UploadProgress::pathOf(const std::string& key) const {
  etag::Sha1 h;
  h.Write(key.data(), key.size());
  auto sum = h.Sum();
  static const char* const kHex = "0123456789abcdef";
  std::string name;
  for (unsigned char c : sum) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return dir_ + "/" + name + ".json";
}

// Load calls this with mu_ held. The flag is set before the scan, so a directory that cannot be
// read is not tried again.
void UploadProgress::sweepOnce() {
  if (swept_) return;
  swept_ = true;
  std::error_code ec;
  auto cutoff = fs::file_time_type::clock::now() - kKeepFor;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A separate error code, so one bad file does not end the loop. A failed time query returns
    // the earliest possible time, which would look expired; the test of e2 after it keeps such a
    // file.
    std::error_code e2;
    if (it->last_write_time(e2) < cutoff && !e2) fs::remove(it->path(), e2);
  }
}

int UploadProgress::Load(const std::string& key, const std::string& identity, int64_t fsize,
                         std::vector<BlkputRet>* blocks) {
  std::lock_guard<std::mutex> g(mu_);
  sweepOnce();
  // Some 150 bytes a block: room for files of several hundred GB.
  std::string text;
  if (io::ReadSmallFile(pathOf(key), 16 << 20, &text)) return 0;
  return Parse(text, key, identity, fsize, blocks);
}

int UploadProgress::Parse(const std::string& text, const std::string& key,
                          const std::string& identity, int64_t fsize,
                          std::vector<BlkputRet>* blocks) {
  try {
    json j = json::parse(text);
    // Anything unexpected (another version, a damaged file) means no progress.
    if (!j.is_object() || j.value("key", "") != key || j.value("identity", "") != identity ||
        j.value("fsize", int64_t{-1}) != fsize || !j["blocks"].is_object())
      return 0;
    // Filled apart from *blocks, so a file refused halfway leaves the caller's entries as they
    // were.
    std::vector<BlkputRet> found(blocks->size());
    int n = 0;
    for (auto& [idxText, b] : j["blocks"].items()) {
      size_t idx = std::stoul(idxText);
      if (idx >= found.size() || b.value("ctx", "").empty()) return 0;
      found[idx].Ctx = b.at("ctx");
      found[idx].Host = b.at("host");
      // Without it (an older file) the block cannot be checked: sent again.
      found[idx].Sha1 = b.value("sha1", "");
      // A block the service holds in part (a run cut off mid-block), or
      // whole (older files name no offset).
      const int64_t whole = BlockSizeOf(idx, found.size(), fsize);
      const int64_t offset = b.value("offset", whole);
      // One offset outside its block discredits the whole file. The check also comes before the
      // cast to 32 bits, which could turn a wrong value into a plausible one.
      if (offset <= 0 || offset > whole) return 0;
      found[idx].Offset = static_cast<uint32_t>(offset);
      n++;
    }
    *blocks = std::move(found);
    return n;
  } catch (const std::exception&) {
    return 0;  // a wrong type, a bad number: as if there were none
  }
}

void UploadProgress::Save(const std::string& key, const std::string& identity, int64_t fsize,
                          const std::vector<BlkputRet>& blocks) {
  json done = json::object();
  for (size_t i = 0; i < blocks.size(); i++) {
    const BlkputRet& b = blocks[i];
    // The same bounds as in Parse: an entry out of range written here would make the next Load
    // refuse the good ones too.
    if (!b.Ctx.empty() && b.Offset > 0 &&
        static_cast<int64_t>(b.Offset) <= BlockSizeOf(i, blocks.size(), fsize))
      done[std::to_string(i)] = {
          {"ctx", b.Ctx}, {"host", b.Host}, {"sha1", b.Sha1}, {"offset", b.Offset}};
  }
  // With the replace handler, a key that is not valid UTF-8 does not make dump throw in the middle
  // of an upload.
  std::string text =
      json{{"key", key}, {"identity", identity}, {"fsize", fsize}, {"blocks", done}}.dump(
          -1, ' ', false, json::error_handler_t::replace) +
      "\n";
  std::lock_guard<std::mutex> g(mu_);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  std::string path = pathOf(key), tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  // The rename happens only after the full text was written, so a short write leaves the earlier
  // progress in place.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Only a later resume is lost; the upload itself goes on.
    log::Debug("Saving upload progress failed:", path);
    ::unlink(tmp.c_str());
  }
}

void UploadProgress::Forget(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  ::unlink(pathOf(key).c_str());
}

}  // namespace kestro::vanto
