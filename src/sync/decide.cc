#include "sync/decide.h"

namespace kestro::sync {

Action Decide(const KeyFacts& f) {
  if (!f.exists) {
    if (!f.deletable || !f.recorded) return Action::Nothing;
    // Every entry looks gone when the root is: never delete then.
    if (!f.rootThere) return Action::StopRootGone;
    if (!f.graceOver) return Action::Hold;
    return Action::Delete;
  }
  if (!f.modified) return Action::Unchanged;
  if (!f.nameOk) return Action::BadName;
  if (f.renamed) return f.deletable ? Action::Move : Action::Copy;
  if (f.compare) {
    if (!f.sameOnDest.has_value()) return Action::AskDestination;
    if (*f.sameOnDest) return Action::RecordOnly;
  }
  return Action::Upload;
}

}  // namespace kestro::sync
