// New files whose content the destination holds already under another
// name: copied on the destination's side, proven, and recorded as sent.
#include "log/log.h"
#include "sync/syncer.h"

namespace kestro::sync {

bool Syncer::copiesDuplicates(const proto::Entry& entry) {
  if (cfg_.DryRun || cfg_.IgnoreDirStructure || PerKeyForBench()) return false;
  proto::Destination& dest = *cfg_.Dest;
  // Below the size a destination sends in blocks, a file costs about as
  // much to send as its copy and the proof of it.
  const int64_t size = proto::SizeOfEtag(entry.Etag);
  if ((dest.Features() & proto::kFeatureCopy) == 0 || !dest.ReadsAtOffsets(size)) return false;
  // Only a file with no record: a copy never replaces what the destination
  // holds under the file's own name.
  std::string value;
  return base_.Stg->Get(entry.Key, &value) == db::ErrNotFound();
}

bool Syncer::copyDuplicate(const KeyNames& n, const proto::Entry& entry, const std::string& holder,
                           const std::string& etag) {
  proto::Destination& dest = *cfg_.Dest;
  const int64_t size = proto::SizeOfEtag(entry.Etag);
  // The new name may hold the copy from now on, proven or not: recorded as
  // begun, it is deleted should the file vanish before it is sent.
  if (Error ierr = base_.Intend(n.key)) {
    recordFailed(n.key, ierr);
    return false;
  }
  Error err = dest.Copy(keyOf(holder, cfg_.IgnoreDirStructure), n.destKey);
  // Something is there under the name already (a run whose records were
  // lost): it is as good as a copy if it proves to hold the content.
  if (err && !proto::IsEntryExists(err)) {
    log::Debugf("Copying {} to {} at the destination failed ({}); sending it",
                log::Printable(holder), n.shownDest, errors::Innermost(err).Message());
    return false;
  }
  std::string got;
  if (Error kerr = dest.KetagOf(n.destKey, &got); kerr || got != etag) {
    // The holder's copy changed behind our back, or the copy went wrong:
    // the note led astray, and the file is sent over what was made. What
    // stood under the name already says nothing of the note.
    log::Infof("The copy of {}{} made from {} is not the file's content; sending the file",
               n.destBase, n.shownDest, log::Printable(holder));
    if (!kerr && !err) contents_.Forget(size, etag);
    return false;
  }
  // The file as it was read for its etag is the file the record names.
  proto::Entry now;
  if (cfg_.Src->Stat(n.key, &now) || now.Etag != entry.Etag) return false;
  return true;
}

void Syncer::recordCopied(const KeyNames& n, const proto::Entry& entry,
                          const std::string& holder) {
  if (Error rerr = base_.Put(entry)) {
    recordFailed(n.key, rerr);
    return;
  }
  stats_.copied++;
  stats_.settledBytes += proto::SizeOfEtag(entry.Etag);
  if (cfg_.FileOut) cfg_.FileOut(log::Printable(holder) + " => " + n.shown);
  succeeded(n.key);
  transferred();
  lookAgainIfGone(n.key);
}

}  // namespace kestro::sync
