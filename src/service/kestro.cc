/*
 * Turns a task's configuration into a sync engine, runs it and shuts it down. Open acquires the
 * source, the destination and the state store in that order, and a failure closes the storages
 * opened before it. A loop thread then works through the engine's queue while a scan fills it, on
 * a second thread in a one-shot run and on the caller's in a watch. Close stops the engine, joins
 * the threads and only then closes it.
 */
#include "service/kestro.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>

#include "etag/etag.h"
#include "log/log.h"
#include "stg/stg.h"

namespace kestro::service {

std::string StoreName(const std::string& eigen) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(eigen.data(), eigen.size(), md, &len, EVP_md5(), nullptr);
  // These two characters and the 16 digest bytes make 18 bytes, which Base64 turns into exactly 24
  // characters without padding. A change here renames every store, so existing ones would no
  // longer be found.
  std::string raw = "30";
  raw.append(reinterpret_cast<const char*>(md), len);
  return etag::Base64Url(raw) + ".db";
}

Error OpenDB(const std::string&, const std::string& stateDir, const std::string& eigen,
             std::unique_ptr<db::DB>* out, bool afresh) {
  std::string dbname = stateDir + StoreName(eigen);
  log::Info("Processing", dbname);
  return db::OpenFile(dbname, out, afresh);
}

namespace {

// The real path of `p`, or of its nearest existing ancestor with the rest
// appended, so that a destination that does not exist yet compares too.
std::string Resolved(const std::string& p) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(p, ec);
  std::filesystem::path tail;
  while (!path.empty()) {
    std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (!ec) return (real / tail).lexically_normal().string();
    // With /a/l linking to /b and nothing below it, /a/l/n/x fails twice, tail grows to n/x/, and
    // canonical(/a/l) then gives /b/n/x/.
    tail = path.filename() / tail;
    // The root is its own parent: without this stop, a root that fails to resolve would loop
    // forever.
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return p;
}

bool Inside(const std::string& inner, const std::string& outer) {
  // The added slash makes whole names compare: /data/ is no prefix of /database/. Equal paths
  // count as inside.
  std::string o = outer.ends_with('/') ? outer : outer + "/";
  std::string i = inner.ends_with('/') ? inner : inner + "/";
  return i.starts_with(o);
}

Error CheckOverlap(proto::Source& src, proto::Destination& dest) {
  std::string s = src.LocalRoot();
  if (s.empty()) return {};
  std::string rs = Resolved(s);
  for (const std::string& d : dest.LocalRoots()) {
    std::string rd = Resolved(d);
    if (Inside(rd, rs) || Inside(rs, rd))
      return errors::New(fmt::format(
          "the source {} and the destination {} overlap (one lies inside the other)", s, d));
  }
  return {};
}

}  // namespace

Error Open(const Config& cfg, std::unique_ptr<Syncer>* out) {
  sync::Config sc;
  if (Error err = stg::OpenSource(cfg.SyncSrc, &sc.Src))
    return errors::Info(err, "kestro.Open: OpenSource failed").Detail(err);
  if (Error err = stg::OpenMultiDest(cfg.SyncDest, cfg.Keys, &sc.Dest)) {
    sc.Src->Close();
    return errors::Info(err, "kestro.Open: OpenDest failed").Detail(err);
  }
  if (!cfg.Filters.empty()) {
    if (Error err = sc.Src->SetFilters(cfg.Filters)) {
      sc.Src->Close();
      sc.Dest->Close();
      return errors::New("the filters (--exclude, --include, \"exclude\", \"include\") cannot be "
                         "used: " + err.Message());
    }
  }
  if (Error err = CheckOverlap(*sc.Src, *sc.Dest)) {
    sc.Src->Close();
    sc.Dest->Close();
    return errors::Info(err, "kestro.Open: OpenDest failed").Detail(err);
  }
  std::string stateDir = cfg.StateRootDir + "/";
  std::string srcEigen = sc.Src->Eigen();
  std::string destEigen = sc.Dest->Eigen();
  std::string eigen = destEigen + ":" + srcEigen;
  log::Info("Syncing", srcEigen, "=>", destEigen);
  if (cfg.IgnoreDirStructure) log::Info("ignoreDirStructure:", "true");
  Error dberr;
  if (cfg.DryRun && !std::filesystem::exists(stateDir + StoreName(eigen))) {
    // A dry run leaves no trace, not even an empty store.
    log::Info("Processing", stateDir + StoreName(eigen), "(not created: dry run)");
    sc.Base = db::NewMemory();
  } else {
    dberr = OpenDB(srcEigen, stateDir, eigen, &sc.Base, cfg.Resync);
  }
  if (Error err = dberr) {
    sc.Src->Close();
    sc.Dest->Close();
    return errors::Info(err, "kestro.Open: openDB failed").Detail(err);
  }
  if (!cfg.DryRun) {
    // The upload progress names the user's files: the owner's alone. Only
    // this directory of ours is tightened, never one that is a link.
    std::string parts = stateDir + StoreName(eigen) + ".parts";
    struct stat st;
    // After a failed mkdir, lstat judges the name itself. A link thus fails S_ISDIR below, which
    // keeps chmod, a call that follows links, away from its target.
    if (::mkdir(parts.c_str(), 0700) != 0 && ::lstat(parts.c_str(), &st) == 0) {
      if (st.st_uid != ::geteuid()) {
        sc.Src->Close();
        sc.Dest->Close();
        return errors::New(fmt::format(
            "the progress directory {} belongs to another user (uid {}): kestro keeps its state "
            "only in what this user owns; remove it, or set HOME to a directory of your own",
            parts, st.st_uid));
      }
      if (S_ISDIR(st.st_mode) && (st.st_mode & 0077) != 0) ::chmod(parts.c_str(), 0700);
    }
    // A name the source holds or the store records is the user's file,
    // whatever it looks like.
    proto::Source* src = sc.Src.get();
    db::DB* base = sc.Base.get();
    sc.Dest->KeepProgressIn(parts, [src, base](const std::string& key) {
      std::string value;
      proto::Entry e;
      // A true Error is a failure, so a recorded key answers yes. So does a Stat that fails for
      // any reason but a missing entry: in doubt the file is the user's.
      return !base->Get(key, &value) || src->Stat(key, &e) != proto::ErrNoSuchEntry();
    });
  }
  // Copies just the sync::Options part. A field added there comes along by itself; one added to
  // service::Config needs its own line, as below.
  static_cast<sync::Options&>(sc) = cfg;
  sc.Deletable = cfg.Deletable;
  sc.IgnoreDirStructure = cfg.IgnoreDirStructure;
  sc.CheckExist = cfg.CheckExist;
  *out = std::make_unique<Syncer>(std::make_unique<sync::Syncer>(std::move(sc)));
  return {};
}

Syncer::~Syncer() { Close(); }

Error Syncer::StartupAndSync(sync::IReporter& reporter, std::shared_ptr<Event> doneEvent) {
  sync::Syncer* e = engine_.get();
  loop_ = std::thread([e, &reporter, doneEvent] {
    e->Loop(reporter);
    doneEvent->Send(true);
  });
  scan_ = std::thread([e] {
    // How the scan ended is in the engine's Result().
    if (!e->Preflight()) e->Startup();
    // Reached after a failed Preflight too, since the loop needs the queue closed to finish and
    // send doneEvent.
    e->TaskQ().Close();
  });
  return {};
}

Error Syncer::WatchAndSync(sync::IReporter& reporter, Event& closeEvent) {
  sync::Syncer* e = engine_.get();
  // The destination is checked at once, as a one-shot run does; a watch
  // that cannot use it yet waits for it (the status service answers 503
  // meanwhile) instead of looking healthy.
  if (Error err = e->CheckDestination())
    log::Errorf("The destination cannot be used: {}; waiting for it (each file tries again)",
                proto::Describe(err));
  loop_ = std::thread([e, &reporter] { e->Loop(reporter); });
  std::unique_ptr<proto::Watcher> watcher;
  // The feed opens before the scan, so that changes made during the scan are seen. An early return
  // leaves the loop running until Close.
  if (Error err = e->Watch(&watcher))
    return errors::Info(err, "kestro.WatchAndSync: Watch failed").Detail(err);
  struct CloseOnReturn {
    std::unique_ptr<proto::Watcher>& w;
    ~CloseOnReturn() {
      if (w) w->Close();
    }
  } closer{watcher};
  if (Error err = e->Startup())
    return errors::Info(err, "kestro.WatchAndSync: Startup failed").Detail(err);
  closeEvent.Recv();
  return {};
}

Error Syncer::Close() {
  // The flag has no lock, and loop_ is set inside WatchAndSync, so that call must have returned
  // first; Service::Close joins its watch threads before coming here.
  if (closed_) return {};
  closed_ = true;
  engine_->Stop();
  if (scan_.joinable()) scan_.join();
  if (loop_.joinable()) loop_.join();
  return engine_->Close();
}

}  // namespace kestro::service
