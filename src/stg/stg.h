// The driver registry and the multi-destination fan-out.
//
// Drivers register their openers by scheme once at start-up (an explicit
// call from main); afterwards the registry is only read. A description is
// "scheme:rest" with a scheme of two or more ASCII letters, or anything else
// for the empty scheme (a plain path). An unregistered scheme fails with the
// bare "invalid argument".
#pragma once

#include <algorithm>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "formutil/formutil.h"
#include "proto/proto.h"

namespace kestro::stg {

using errors::Error;
using SourceCreator = std::function<Error(const std::string&, std::unique_ptr<proto::Source>*)>;
using DestCreator = std::function<Error(const std::string&, std::unique_ptr<proto::Destination>*)>;
// An opener that takes the keys the description does not name.
using KeyedDestCreator = std::function<Error(const std::string&, const proto::Credentials&,
                                             std::unique_ptr<proto::Destination>*)>;

void RegisterSource(const std::string& scheme, SourceCreator creator);
void RegisterDest(const std::string& scheme, DestCreator creator);
void RegisterDest(const std::string& scheme, KeyedDestCreator creator);

std::string ParseProto(const std::string& s);
Error OpenSource(const std::string& s, std::unique_ptr<proto::Source>* out);
Error OpenDest(const std::string& s, std::unique_ptr<proto::Destination>* out);
// With the keys for a destination whose description names none.
Error OpenDest(const std::string& s, const proto::Credentials& keys,
               std::unique_ptr<proto::Destination>* out);
// Whether a destination driver is registered under `scheme` (not the
// empty scheme of plain paths).
bool IsDestScheme(const std::string& scheme);

// A sentence for a person when the destination description `desc` (or a
// member of a ";" list) names a kind of destination no driver serves: an
// unknown scheme ("Vanto:", "s3:", a URL); "" when every member names a
// known kind or is a path. Only the scheme is quoted, never the rest.
std::string UnknownDestKind(const std::string& desc);

// "partial ok": some members of a fan-out failed.
Error ErrPartialOK();

// Opens a ";"-separated list of destinations; a single one is returned
// unwrapped, several are combined into a Multi.
Error OpenMultiDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out);
// The same, each member opened with `keys` (see OpenDest).
Error OpenMultiDest(const std::string& cfg, const proto::Credentials& keys,
                    std::unique_ptr<proto::Destination>* out);

// How an unknown parameter's name is shown: quoted and cut short, or not
// at all when it may hold a secret ("secret_keyVALUE", a missing "=").
std::string UnknownName(const std::string& name);

// Parses `cfg` as `prefix` (such as "local:") followed by a URL query and
// binds the query to *out. A missing prefix is the bare "invalid argument";
// a malformed query or value is a record with that cause. `plusIsSpace`:
// see formutil::ParseQuery.
template <class R>
Error ParseQueryConfig(const std::string& cfg, std::string_view prefix, R* out,
                       bool plusIsSpace = true) {
  if (cfg.compare(0, prefix.size(), prefix) != 0) return errors::EINVALError();
  formutil::Form form;
  if (Error err = formutil::ParseQuery(std::string_view(cfg).substr(prefix.size()), &form,
                                       plusIsSpace))
    return errors::Info(errors::EINVALError(), "url.ParseQuery failed").Detail(err);
  // A misspelt parameter would silently change where data goes.
  const auto known = formutil::TagNames(R::Fields(), "json");
  const std::string_view kind = prefix.substr(0, prefix.size() - 1);
  for (auto& [name, values] : form) {
    if (std::find(known.begin(), known.end(), name) != known.end()) {
      // Which of two values would win is not for us to guess.
      if (values.size() > 1)
        return errors::Info(errors::EINVALError(),
                            fmt::format("parameter \"{}\" is given {} times in a {} description",
                                        name, values.size(), kind));
      continue;
    }
    std::string list;
    for (auto& k : known) list += (list.empty() ? "" : ", ") + k;
    return errors::Info(errors::EINVALError(), fmt::format("unknown parameter {} in a {} description "
                                                       "(known: {})",
                                                       UnknownName(name), kind, list));
  }
  R c;
  if (Error err = formutil::Parse(&c, form))
    return errors::Info(errors::EINVALError(), "formutil.Parse failed").Detail(err);
  *out = std::move(c);
  return {};
}

// Text of a description safe to log: the value of "secret_key" and the
// user-info of an endpoint are hidden.
std::string Redact(const std::string& description);
// Whether a description (or a member of a ";" list) gives a service's
// secret_key in its own text, rather than leaving it to the environment or
// a credentials file.
bool CarriesSecretKey(const std::string& description);

// Forwards every operation to all members. Put streams the source once and
// copies it to every member concurrently through synchronous pipes; a
// failing member never stops the others. A member that reads at offsets (a
// bucket's block upload, with its resume) reads the file by itself instead,
// so it uploads as it would alone.
class Multi : public proto::Destination {
 public:
  explicit Multi(std::vector<std::unique_ptr<proto::Destination>> members)
      : members_(std::move(members)), tallies_(members_.size()) {}
  std::vector<std::string> Tally() override;
  Error Close() override;
  Error Delete(const std::string& key) override;
  std::string DisplayBase() override { return ""; }
  std::string Eigen() override;
  // What any member needs, but names in UTF-8 only when every member
  // needs them: a member that cannot take a name skips it, and says so.
  int Features() override;
  Error Move(const std::string& src, const std::string& dest) override;
  Error Put(const std::string& key, io::Reader& r, int64_t fsize,
            const std::string& mime) override;
  std::string Ketag(const std::string& key) override;
  Error KetagOf(const std::string& key, std::string* etag) override;
  // Each member gets its part as one call of its own (a batch, where it
  // sends batches); each item's result combines the members' as the single
  // call does.
  void DeleteMany(const std::vector<std::string>& keys, std::vector<Error>* out) override;
  void KetagMany(const std::vector<std::string>& keys, std::vector<std::string>* out) override;
  // At a member that did its part of an earlier move from a key, the copy
  // it moved it to.
  void MoveSourceKetags(const std::vector<std::string>& keys,
                        std::vector<std::string>* out) override;
  void MovedBefore(const std::vector<std::pair<std::string, std::string>>& moves) override;
  void MoveMany(const std::vector<std::pair<std::string, std::string>>& moves,
                std::vector<Error>* out) override;
  // Every member's copy has them.
  bool SameMode(const std::string& key, uint32_t mode) override;
  // Fails only when no member can be used; a member that fails its check
  // is logged and the others go on (its puts then fail as partial).
  Error Preflight() override;
  Error CheckRoot() override;
  void Interrupt() override;
  // Paced by a service when any member is; each member shares the budget
  // (a file sent to several members holds one request of it).
  bool PacedByService() override;
  void ShareBudget(proto::Budget* budget) override;
  std::vector<std::string> LocalRoots() override;
  std::vector<std::string> Shown() override;
  // Each member keeps its own, in a subdirectory named by its position.
  void KeepProgressIn(const std::string& dir, proto::Claimed claimed) override;

 private:
  // The combined result of one operation on every member (by position).
  Error Combine(const std::vector<Error>& results);
  // "failed at MEMBER: cause; ...", for the members whose result is an error.
  static Error RootChangedAmong(const std::vector<Error>& results);
  // A member as a person names it (its base, or its place in the list).
  std::string memberName(size_t i);
  Error WhoFailed(const std::vector<Error>& results);
  // Whether member i can take the name (a bucket needs UTF-8).
  bool takes(size_t i, const std::string& key);
  // Where member i holds the file that was at src before this move began
  // (an earlier attempt may have moved it on there).
  std::string movedFrom(size_t i, const std::string& src);
  // KetagMany; with followMoves, each member is asked for movedFrom.
  void ketags(const std::vector<std::string>& keys, std::vector<std::string>* out,
              bool followMoves);
  // Member i has moved the file that was at src to dest.
  void noteMoved(size_t i, const std::string& src, const std::string& dest);
  std::vector<std::unique_ptr<proto::Destination>> members_;
  // Per member: files stored and failed by Put, and the last reason.
  struct MemberTally {
    int64_t stored = 0, failed = 0;
    std::string why;
  };
  std::mutex tallyMu_;
  std::vector<MemberTally> tallies_;
  // Moves that succeeded at some members only: old name -> member -> the
  // name that member holds the file under now.
  std::mutex movedMu_;
  std::map<std::string, std::map<size_t, std::string>> movedTo_;
};

}  // namespace kestro::stg
