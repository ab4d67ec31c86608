// The task file: JSON with "#" comments outside strings, keys matched
// without regard to case, decoded into a Task. Every mistake is told as a
// plain sentence: the key, what it takes and what it got, or where in the
// text the decoder stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "proto/proto.h"
#include "sync/options.h"

namespace kestro::cli {

using errors::Error;

// The most files a task may send at once (a number it pins, or the
// ceiling of a width found by trying).
inline constexpr int64_t kMaxTransfers = 128;

struct Task {
  std::string SyncSrc;
  std::string SyncDest;
  int64_t Deletable = 0;
  int64_t IgnoreDirStructure = 0;
  int64_t DebugLevel = 0;
  int64_t MaxDelete = -1;  // "max_delete"; -1 when absent (no limit)
  int64_t RescanInterval = 3600;  // "rescan_interval" (seconds; 0 off), watch mode
  // Watch mode, in milliseconds (the task file gives seconds):
  int64_t DeleteGraceMs = 2000;  // "delete_grace": deletions wait for this quiet
  int64_t SettleMs = 1000;       // "settle_time": a changed file is sent after this quiet
  // "settle_max": or this long after its first change
  int64_t SettleMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(sync::Options{}.SettleMax).count();
  // "transfers": files sent at once, 1 to kMaxTransfers, or "auto"
  // (sync::Options::kAutoWidth); absent, the destination's default.
  int64_t Transfers = sync::Options{}.Transfers;
  // "max_transfers": the most a width found by trying goes to.
  int64_t MaxTransfers = sync::Options{}.TransfersCeiling;
  std::string CredentialsFile;  // "credentials_file": keys of a bucket destination
  std::vector<std::string> Exclude, Include;  // "exclude", "include": patterns
  int64_t BwLimit = 0;  // "bwlimit": bytes a second, 0 none
  std::vector<std::string> UnknownKeys;  // keys the loader did not know
  // Not of the file: the keys loaded for it (from "credentials_file" or the
  // environment), for a destination whose description names none.
  proto::Credentials Keys;
};

// Removes "#" comments outside JSON strings, line by line.
std::string trimComments(const std::string& data);
std::string trimCommentsLine(const std::string& line);
// Reads, trims and decodes the task file; keys match without regard to case.
Error LoadFile(Task* conf, const std::string& confName);
// Trims and decodes the text of a task file.
Error DecodeTask(const std::string& data, Task* conf);

// A leading "~/" of a path (or of each ";"-joined destination, bare or
// after "local:base=") as $HOME; anything else as it is.
std::string ExpandHome(const std::string& path);

}  // namespace kestro::cli
