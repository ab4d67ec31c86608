// What the loop does with one key: a plain function of what is known about
// it (the source entry, the record, the guards on deletion and, when asked
// for, the destination's answer), so that every rule is in one place and can
// be read, and tested, as a table.
#pragma once

#include <optional>

namespace kestro::sync {

struct KeyFacts {
  bool exists = false;    // the source entry is there (a regular file)
  bool deletable = false; // the task deletes what vanished
  // A vanished key: a record of it exists (an upload was at least begun),
  // the source root is still the tree the run started on, and its deletion
  // has waited out the grace period (always true without one).
  bool recorded = false;
  bool rootThere = true;
  bool graceOver = true;
  // An existing key: its fingerprint differs from the record (or the run
  // trusts no record), and the destination can take its name.
  bool modified = true;
  bool nameOk = true;
  // Whether the destination's copy must be compared before sending
  // (check-exist, resync), and its answer once asked: it holds the same
  // content.
  bool compare = false;
  std::optional<bool> sameOnDest;
  // The file came by a rename from a key that is gone from the source and
  // whose record equals this file's fingerprint: the destination already
  // holds its content under the old name.
  bool renamed = false;
  // Renamed files are moved at the destination; without deletions the old
  // copy stays and the new one is a copy of it.
};

enum class Action {
  Nothing,         // nothing to do: no deletions, or never stored
  StopRootGone,    // the root went: stop the run, delete nothing
  Hold,            // the deletion waits for its grace period
  Delete,          // delete the copy, then the record
  Unchanged,       // recorded as it is
  BadName,         // the destination cannot take the name: skip, say so
  AskDestination,  // ask the destination whether it holds the same content
  RecordOnly,      // the destination holds the same: record, send nothing
  Upload,          // send the file, then record it
  Move,            // move the old copy to the new name, move the record
  Copy,            // copy the old copy to the new name, record it
};

Action Decide(const KeyFacts& f);

}  // namespace kestro::sync
