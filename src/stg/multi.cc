#include <thread>

#include "io/pipe.h"
#include "log/log.h"
#include "stg/stg.h"

namespace kestro::stg {

namespace {
// A member of a destination list names its driver or is an absolute path.
// Anything else is most likely a piece of the description before it cut off
// by a ";" in a value ("...&secret_key=SK1;SK2"): opened as a plain path it
// would become a local directory named after the secret.
bool PlausibleMember(const std::string& piece) {
  return IsDestScheme(ParseProto(piece)) || piece.starts_with('/');
}

// Whether the last parameter of a description is its secret key.
bool EndsInSecret(const std::string& piece) {
  if (ParseProto(piece).empty()) return false;
  size_t start = piece.find_last_of("&:?");
  std::string last = piece.substr(start == std::string::npos ? 0 : start + 1);
  std::string name;
  size_t eq = last.find('=');
  if (formutil::QueryUnescape(last.substr(0, eq), &name)) name = last.substr(0, eq);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.find("secret") != std::string::npos;
}
}  // namespace

Error OpenMultiDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out) {
  return OpenMultiDest(cfg, proto::Credentials{}, out);
}

Error OpenMultiDest(const std::string& cfg, const proto::Credentials& keys,
                    std::unique_ptr<proto::Destination>* out) {
  if (cfg.find(';') == std::string::npos) return OpenDest(cfg, keys, out);
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t sep = cfg.find(';', start);
    pieces.push_back(cfg.substr(start, sep == std::string::npos ? sep : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  for (size_t i = 0; i < pieces.size(); i++) {
    // Not echoed: it may be the tail of a secret.
    if (!PlausibleMember(pieces[i]))
      return errors::Info(errors::EINVALError(),
                          fmt::format("destination {} of {} in the list is neither vanto:..., "
                                      "local:... nor an absolute path: \";\" separates "
                                      "destinations, \"&\" separates parameters, and a value "
                                      "must not hold \";\"",
                                      i + 1, pieces.size()));
  }
  for (size_t i = 1; i < pieces.size(); i++) {
    // "...&secret_key=AB;/CD": the tail of a secret that holds ";/" reads
    // as a local directory, which would be made and logged under its name.
    if (ParseProto(pieces[i]) == "local" || ParseProto(pieces[i]).empty())
      if (EndsInSecret(pieces[i - 1]))
        return errors::Info(
            errors::EINVALError(),
            fmt::format("destination {} of {} is a local path right after a description that "
                        "ends with its secret_key: if the secret holds \";\", write it as %3B "
                        "(or keep the secret in a credentials file); if not, put secret_key "
                        "before the other parameters",
                        i + 1, pieces.size()));
  }
  std::vector<std::unique_ptr<proto::Destination>> members;
  for (auto& piece : pieces) {
    std::unique_ptr<proto::Destination> d;
    if (Error err = OpenDest(piece, keys, &d)) {
      for (auto& m : members) m->Close();
      return errors::Info(err, "OpenDest failed:", Redact(piece)).Detail(err);
    }
    members.push_back(std::move(d));
  }
  *out = std::make_unique<Multi>(std::move(members));
  return {};
}

namespace {
std::string ResultList(const std::vector<Error>& results) {
  std::string s = "[";
  for (size_t i = 0; i < results.size(); i++) {
    if (i > 0) s += ' ';
    s += results[i].Message();
  }
  return s + "]";
}
}  // namespace

namespace {
// A member's own stream over a file that can be read at offsets.
class OwnStream : public io::Reader, public io::ReaderAt {
 public:
  OwnStream(io::Reader& r, io::ReaderAt& at) : r_(r), at_(at) {}
  Error Read(char* p, size_t n, size_t* got) override {
    Error err = at_.ReadAt(p, n, off_, got);
    off_ += static_cast<int64_t>(*got);
    return err;
  }
  Error ReadAt(char* p, size_t n, int64_t off, size_t* got) override {
    return at_.ReadAt(p, n, off, got);
  }
  std::string Identity() override { return at_.Identity(); }
  bool Meta(io::FileMeta* m) override { return r_.Meta(m); }

 private:
  io::Reader& r_;
  io::ReaderAt& at_;
  int64_t off_ = 0;
};
}  // namespace

Error Multi::Put(const std::string& key, io::Reader& r, int64_t fsize, const std::string& mime) {
  size_t n = members_.size();
  std::vector<std::unique_ptr<io::Pipe>> pipes(n);
  std::vector<std::unique_ptr<OwnStream>> own(n);
  std::vector<Error> results(n);
  io::OptimisticMultiWriter mw;
  io::FileMeta meta;
  bool hasMeta = r.Meta(&meta);
  auto* at = dynamic_cast<io::ReaderAt*>(&r);
  std::vector<size_t> piped;  // members fed by the one read of the stream
  std::vector<bool> skip(n);
  for (size_t i = 0; i < n; i++) {
    if ((skip[i] = !takes(i, key))) {
      // The others take it: only this member goes without.
      log::Errorf("Skipping {}{}: the destination needs file names in UTF-8",
                  members_[i]->DisplayBase(), log::Printable(key));
      continue;
    }
    if (at != nullptr && members_[i]->ReadsAtOffsets(fsize)) {
      own[i] = std::make_unique<OwnStream>(r, *at);
      continue;
    }
    pipes[i] = std::make_unique<io::Pipe>();
    if (hasMeta) pipes[i]->SetMeta(meta);
    mw.Writers.push_back({&pipes[i]->writer(), {}, 0});
    piped.push_back(i);
  }
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < n; i++) {
    if (skip[i]) continue;
    threads.emplace_back([&, i] {
      if (own[i]) {
        results[i] = members_[i]->Put(key, *own[i], fsize, mime);
        return;
      }
      results[i] = members_[i]->Put(key, pipes[i]->reader(), fsize, mime);
      pipes[i]->CloseRead(results[i]);
    });
  }
  if (!piped.empty()) {
    io::CopyResult res = io::Copy(mw, r);
    if (res.readErr) {
      for (size_t i : piped) pipes[i]->CloseWrite(res.readErr);
      threads.clear();  // joins
      return res.readErr;
    }
    for (size_t i : piped) pipes[i]->CloseWrite();
  }
  threads.clear();
  std::vector<Error> errs(n);
  std::vector<int64_t> written(n, fsize);
  for (size_t w = 0; w < piped.size(); w++) {
    errs[piped[w]] = mw.Writers[w].err;
    written[piped[w]] = mw.Writers[w].written;
  }
  int fails = 0;
  for (size_t i = 0; i < n; i++) {
    if (results[i] && !errs[i]) errs[i] = results[i];
    if (errs[i]) fails++;
    if (errs[i] && own[i]) written[i] = 0;
  }
  {
    std::lock_guard<std::mutex> g(tallyMu_);
    for (size_t i = 0; i < n && i < tallies_.size(); i++) {
      // A stop's cut is no failure of the member's.
      if (errs[i] == proto::ErrInterrupted()) continue;
      if (!errs[i]) {
        tallies_[i].stored++;
      } else {
        tallies_[i].failed++;
        tallies_[i].why = errors::Explain(errs[i]);
      }
    }
  }
  if (fails == 0) return {};
  if (Error changed = RootChangedAmong(errs)) return changed;
  // What a person reads: where the file went, where not, and why. A
  // refusal of the credentials is final for this run: told as such, so the
  // file is not tried again against it while the others hold it.
  std::string copied;
  bool onlyRefusals = true;
  for (size_t i = 0; i < n; i++) {
    if (!errs[i]) {
      copied += (copied.empty() ? "" : ", ") + memberName(i);
    } else if (!proto::IsAuthFailed(errs[i])) {
      onlyRefusals = false;
    }
  }
  const Error kind = onlyRefusals && !copied.empty() ? proto::ErrRefusedAtSome() : ErrPartialOK();
  const Error who = WhoFailed(errs);
  return errors::Info(kind, copied.empty() ? who.Message()
                                           : "copied to " + copied + "; " + who.Message())
      .Detail(who);
}

std::vector<std::string> Multi::Tally() {
  std::lock_guard<std::mutex> g(tallyMu_);
  bool anyFailed = false;
  for (auto& t : tallies_) anyFailed = anyFailed || t.failed > 0;
  if (!anyFailed) return {};
  auto files = [](int64_t n) { return fmt::format("{} file{}", n, n == 1 ? "" : "s"); };
  std::vector<std::string> out;
  for (size_t i = 0; i < tallies_.size(); i++) {
    const MemberTally& t = tallies_[i];
    const std::string name = memberName(i);
    const std::string named = name + (name.ends_with(':') ? " " : ": ");
    std::string line;
    if (t.stored > 0) line = "copied to " + named + files(t.stored);
    if (t.failed > 0)
      line += (line.empty() ? "failed at " + named : "; failed: ") + files(t.failed) + " (" +
              t.why + ")";
    if (!line.empty()) out.push_back(log::Printable(line));
  }
  return out;
}

std::string Multi::memberName(size_t i) {
  std::string name = members_[i]->DisplayBase();
  return name.empty() ? "destination " + std::to_string(i + 1) : name;
}

Error Multi::RootChangedAmong(const std::vector<Error>& results) {
  // A member whose root is no longer the one held stops the run, whatever
  // the others did: it is told as itself, not as a partial success.
  for (const Error& e : results)
    if (e && proto::IsRootChanged(e)) return errors::Innermost(e);
  return {};
}

Error Multi::WhoFailed(const std::vector<Error>& results) {
  // Which member failed, and why: what a person reads in the log and in
  // the status, rather than only "partial ok".
  std::string text;
  for (size_t i = 0; i < results.size() && i < members_.size(); i++) {
    if (!results[i]) continue;
    text += (text.empty() ? "" : "; ") + memberName(i) + ": " + errors::Explain(results[i]);
  }
  return errors::New("failed at " + text);
}

// The combined result of one operation on every member.
Error Multi::Combine(const std::vector<Error>& results) {
  int fails = 0;
  for (auto& e : results)
    if (e) fails++;
  if (fails == 0) return {};
  if (Error changed = RootChangedAmong(results)) return changed;
  auto list = errors::CmdValue::Value(ResultList(results));
  if (fails == static_cast<int>(results.size())) return errors::Info(results[0], "errors:", list);
  return errors::Info(ErrPartialOK(), "errors:", fails, list).Detail(WhoFailed(results));
}

Error Multi::Delete(const std::string& key) {
  std::vector<Error> results;
  DeleteMany({key}, &results);
  return results[0];
}

std::string Multi::movedFrom(size_t i, const std::string& src) {
  std::lock_guard<std::mutex> g(movedMu_);
  if (auto it = movedTo_.find(src); it != movedTo_.end())
    if (auto m = it->second.find(i); m != it->second.end()) return m->second;
  return src;
}

void Multi::noteMoved(size_t i, const std::string& src, const std::string& dest) {
  std::lock_guard<std::mutex> g(movedMu_);
  if (movedTo_.size() > 10000) movedTo_.clear();  // a bound; a retry then asks all again
  movedTo_[src][i] = dest;
}

Error Multi::Move(const std::string& src, const std::string& dest) {
  std::vector<Error> results;
  MoveMany({{src, dest}}, &results);
  return results[0];
}

void Multi::MoveMany(const std::vector<std::pair<std::string, std::string>>& moves,
                     std::vector<Error>* out) {
  // By item, then by member.
  std::vector<std::vector<Error>> results(moves.size(), std::vector<Error>(members_.size()));
  std::vector<bool> madeSomewhere(moves.size(), false);
  for (size_t i = 0; i < members_.size(); i++) {
    std::vector<std::pair<std::string, std::string>> asked;
    std::vector<size_t> which;
    for (size_t n = 0; n < moves.size(); n++) {
      const auto& [src, dest] = moves[n];
      if (!takes(i, src) || !takes(i, dest)) {
        // Neither name can be moved there: the engine sends what the move
        // cannot do (the member then skips a name it cannot take).
        if (takes(i, src) || takes(i, dest)) results[n][i] = errors::Errno(EINVAL);
        continue;
      }
      // A member that has done its part of an earlier attempt holds the
      // file under that attempt's name (src -> g; now src -> h): only the
      // rest of the way is asked of it, nothing at all when it is there.
      std::string from = movedFrom(i, src);
      if (from == dest) {
        madeSomewhere[n] = true;
        continue;
      }
      asked.emplace_back(from, dest);
      which.push_back(n);
    }
    if (asked.empty()) continue;
    std::vector<Error> got;
    members_[i]->MoveMany(asked, &got);
    for (size_t a = 0; a < which.size(); a++) {
      results[which[a]][i] = got[a];
      if (!got[a]) {
        noteMoved(i, moves[which[a]].first, asked[a].second);
        madeSomewhere[which[a]] = true;
      }
    }
  }
  for (size_t n = 0; n < moves.size(); n++) {
    // Made at some members, refused at the others for a copy in the way
    // (an upload of the new name cut short there): that copy is outdated,
    // as one destination takes it (the engine deletes what is in the way
    // and moves again when every member refuses). Here only the members
    // that refused do so; the others have their part, and asking them
    // again would find nothing to move.
    if (!madeSomewhere[n]) continue;
    bool onlyInTheWay = false;
    for (const Error& e : results[n]) {
      if (!e) continue;
      onlyInTheWay = proto::IsEntryExists(e);
      if (!onlyInTheWay) break;
    }
    if (!onlyInTheWay) continue;
    const auto& [src, dest] = moves[n];
    for (size_t i = 0; i < members_.size(); i++) {
      if (!proto::IsEntryExists(results[n][i])) continue;
      Error err = members_[i]->Delete(dest);
      if (!err || proto::IsNoSuchEntry(err)) err = members_[i]->Move(movedFrom(i, src), dest);
      results[n][i] = err;
      if (!err) noteMoved(i, src, dest);
    }
  }
  out->clear();
  for (size_t n = 0; n < moves.size(); n++) {
    out->push_back(Combine(results[n]));
    if (!out->back()) {
      std::lock_guard<std::mutex> g(movedMu_);
      movedTo_.erase(moves[n].first);
    }
  }
}

void Multi::DeleteMany(const std::vector<std::string>& keys, std::vector<Error>* out) {
  std::vector<std::vector<Error>> results(keys.size(), std::vector<Error>(members_.size()));
  // Until a member holds it (or fails): no member asked counts as held.
  std::vector<bool> missingAtAll(keys.size(), false);
  for (size_t n = 0; n < keys.size(); n++)
    for (size_t i = 0; i < members_.size() && !missingAtAll[n]; i++)
      missingAtAll[n] = takes(i, keys[n]);
  for (size_t i = 0; i < members_.size(); i++) {
    std::vector<std::string> asked;
    std::vector<size_t> which;
    for (size_t n = 0; n < keys.size(); n++)
      if (takes(i, keys[n])) {  // else never stored there
        asked.push_back(keys[n]);
        which.push_back(n);
      }
    if (asked.empty()) continue;
    std::vector<Error> got;
    members_[i]->DeleteMany(asked, &got);
    for (size_t a = 0; a < which.size(); a++) {
      results[which[a]][i] = got[a] == proto::ErrNoSuchEntry() ? Error() : got[a];
      if (!(got[a] == proto::ErrNoSuchEntry())) missingAtAll[which[a]] = false;
    }
  }
  out->clear();
  // Missing wherever it was asked for is missing, as at one destination;
  // missing at some members only is deleted.
  for (size_t n = 0; n < keys.size(); n++)
    out->push_back(missingAtAll[n] ? proto::ErrNoSuchEntry() : Combine(results[n]));
}

void Multi::KetagMany(const std::vector<std::string>& keys, std::vector<std::string>* out) {
  ketags(keys, out, false);
}

void Multi::MoveSourceKetags(const std::vector<std::string>& keys,
                             std::vector<std::string>* out) {
  ketags(keys, out, true);
}

void Multi::MovedBefore(const std::vector<std::pair<std::string, std::string>>& moves) {
  if (moves.empty()) return;
  std::vector<std::string> froms, tos;
  for (const auto& [from, to] : moves) {
    froms.push_back(from);
    tos.push_back(to);
  }
  for (size_t i = 0; i < members_.size(); i++) {
    std::vector<std::string> atFrom, atTo;
    members_[i]->KetagMany(froms, &atFrom);
    members_[i]->KetagMany(tos, &atTo);
    for (size_t n = 0; n < moves.size() && n < atFrom.size() && n < atTo.size(); n++)
      if (atFrom[n].empty() && !atTo[n].empty() && atTo[n] != kEtagUnknown)
        noteMoved(i, moves[n].first, moves[n].second);
  }
}

void Multi::ketags(const std::vector<std::string>& keys, std::vector<std::string>* out,
                   bool followMoves) {
  // "" once any member lacks it or members differ.
  std::vector<std::string> first(keys.size());
  std::vector<bool> known(keys.size(), true);
  for (size_t i = 0; i < members_.size(); i++) {
    std::vector<std::string> asked;
    std::vector<size_t> which;
    for (size_t n = 0; n < keys.size(); n++)
      if (known[n] && takes(i, keys[n])) {
        asked.push_back(followMoves ? movedFrom(i, keys[n]) : keys[n]);
        which.push_back(n);
      }
    if (asked.empty()) continue;
    std::vector<std::string> got;
    if (followMoves) {
      members_[i]->MoveSourceKetags(asked, &got);
    } else {
      members_[i]->KetagMany(asked, &got);
    }
    for (size_t a = 0; a < which.size(); a++) {
      size_t n = which[a];
      if (!followMoves) {
        // What the list holds: none once a member holds none, else unknown
        // once a member cannot say, else the one etag, or "differs".
        const std::string& g = got[a];
        if (g.empty()) {
          known[n] = false;
          first[n].clear();
        } else if (i == 0 || first[n].empty()) {
          first[n] = g;
        } else if (first[n] == proto::Destination::kEtagUnknown ||
                   g == proto::Destination::kEtagUnknown) {
          first[n] = proto::Destination::kEtagUnknown;
        } else if (g != first[n]) {
          first[n] = proto::Destination::kEtagDiffers;
        }
        continue;
      }
      if (got[a] == proto::Destination::kEtagUnknown) {
        // A member that cannot say now does not vote: the others prove
        // the move, its own part fails and is proven again with it.
        if (first[n].empty()) first[n] = got[a];
      } else if (first[n] == proto::Destination::kEtagUnknown) {
        first[n] = got[a];
        known[n] = !got[a].empty();
      } else if (got[a].empty() || (!first[n].empty() && got[a] != first[n])) {
        known[n] = false;
        first[n].clear();
      } else {
        first[n] = got[a];
      }
    }
  }
  *out = std::move(first);
}

bool Multi::takes(size_t i, const std::string& key) {
  return !(members_[i]->Features() & proto::kFeatureUtf8Keys) || proto::ValidUtf8(key);
}

std::string Multi::Ketag(const std::string& key) {
  std::string etag;
  if (KetagOf(key, &etag) || etag == kEtagUnknown) return "";
  return etag;
}

Error Multi::KetagOf(const std::string& key, std::string* etag) {
  // Each member asked on its own: one that cannot say is the answer.
  etag->clear();
  std::vector<std::string> each;
  for (size_t i = 0; i < members_.size(); i++) {
    if (!takes(i, key)) continue;
    std::string got;
    if (Error err = members_[i]->KetagOf(key, &got)) return err;
    if (got.empty()) return {};
    each.push_back(std::move(got));
  }
  for (const std::string& e : each)
    if (e != each[0]) {
      *etag = kEtagDiffers;
      return {};
    }
  if (!each.empty()) *etag = each[0];
  return {};
}

std::string Multi::Eigen() {
  std::string s;
  for (size_t i = 0; i < members_.size(); i++) {
    if (i > 0) s += ';';
    s += members_[i]->Eigen();
  }
  return s;
}

int Multi::Features() {
  // A name in UTF-8 is needed only when no member can take another; where
  // some can, the others skip it by themselves.
  int f = 0, all = ~0;
  for (auto& m : members_) {
    f |= m->Features();
    all &= m->Features();
  }
  // A list makes no copies of its own (Copy is not forwarded).
  return (f & ~(proto::kFeatureUtf8Keys | proto::kFeatureCopy)) | (all & proto::kFeatureUtf8Keys);
}

Error Multi::CheckRoot() {
  for (auto& m : members_)
    if (Error err = m->CheckRoot()) return err;
  return {};
}

Error Multi::Preflight() {
  Error first;
  size_t fails = 0;
  for (auto& m : members_) {
    if (Error err = m->Preflight()) {
      log::Errorf("Destination {} cannot be used: {}", m->DisplayBase(), proto::Describe(err));
      if (!first) first = err;
      fails++;
    }
  }
  return fails == members_.size() ? first : Error();
}

bool Multi::PacedByService() {
  for (auto& m : members_)
    if (m->PacedByService()) return true;
  return false;
}

void Multi::ShareBudget(proto::Budget* budget) {
  for (auto& m : members_) m->ShareBudget(budget);
}

void Multi::Interrupt() {
  for (auto& m : members_) m->Interrupt();
}

std::vector<std::string> Multi::Shown() {
  std::vector<std::string> all;
  for (auto& m : members_)
    for (std::string& s : m->Shown()) all.push_back(std::move(s));
  return all;
}

std::vector<std::string> Multi::LocalRoots() {
  std::vector<std::string> out;
  for (auto& m : members_) {
    auto roots = m->LocalRoots();
    out.insert(out.end(), roots.begin(), roots.end());
  }
  return out;
}

bool Multi::SameMode(const std::string& key, uint32_t mode) {
  for (auto& m : members_)
    if (!m->SameMode(key, mode)) return false;
  return true;
}

void Multi::KeepProgressIn(const std::string& dir, proto::Claimed claimed) {
  for (size_t i = 0; i < members_.size(); i++)
    members_[i]->KeepProgressIn(dir + "/" + std::to_string(i), claimed);
}

Error Multi::Close() {
  for (auto& m : members_) m->Close();
  members_.clear();
  return {};
}

}  // namespace kestro::stg
