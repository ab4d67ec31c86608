/*
 * Runs Decide over a table of facts and expected actions, with no queue, source or destination
 * behind it. Each row starts from one of two base states, a vanished key or an existing one, and
 * changes only the facts its rule depends on. Rows that set two facts at once pin which rule is
 * tested first.
 */
#include "sync/decide.h"

#include <gtest/gtest.h>

namespace kestro::sync {
namespace {

// Unchanged, this yields Delete: rootThere and graceOver default to true. Both flags set here are
// needed, since without either one Decide returns Nothing before it looks at the root or the
// grace.
KeyFacts Gone() {
  KeyFacts f;
  f.exists = false;
  f.deletable = true;
  f.recorded = true;
  return f;
}

// Unchanged, this yields Upload, as modified and nameOk default to true. deletable stays false, so
// a renamed row gets Copy unless it sets deletable too.
KeyFacts There() {
  KeyFacts f;
  f.exists = true;
  return f;
}

TEST(Decide, EveryRuleAsATable) {
  struct Case {
    const char* name;
    KeyFacts facts;
    Action want;
  };
  // Takes the facts by value, so a row edits its own copy; `auto` is needed because every lambda
  // has its own type.
  auto with = [](KeyFacts f, auto change) {
    change(f);
    return f;
  };
  // Example of order: with renamed and compare both set, sameOnDest is still empty, yet Move is
  // expected and not AskDestination, because the rename is tested first.
  const Case cases[] = {
      {"vanished, recorded: delete", Gone(), Action::Delete},
      {"vanished, deletions off", with(Gone(), [](KeyFacts& f) { f.deletable = false; }),
       Action::Nothing},
      {"vanished, never recorded: no request at all",
       with(Gone(), [](KeyFacts& f) { f.recorded = false; }), Action::Nothing},
      {"vanished with the root: stop, delete nothing",
       with(Gone(), [](KeyFacts& f) { f.rootThere = false; }), Action::StopRootGone},
      {"the root's going wins over the grace",
       with(Gone(), [](KeyFacts& f) { f.rootThere = false; f.graceOver = false; }),
       Action::StopRootGone},
      {"vanished, grace not over: hold", with(Gone(), [](KeyFacts& f) { f.graceOver = false; }),
       Action::Hold},
      {"there, fingerprint recorded", with(There(), [](KeyFacts& f) { f.modified = false; }),
       Action::Unchanged},
      {"there, changed: upload", There(), Action::Upload},
      {"a name the destination refuses", with(There(), [](KeyFacts& f) { f.nameOk = false; }),
       Action::BadName},
      {"unchanged wins over a bad name",
       with(There(), [](KeyFacts& f) { f.modified = false; f.nameOk = false; }),
       Action::Unchanged},
      {"check-exist: ask first", with(There(), [](KeyFacts& f) { f.compare = true; }),
       Action::AskDestination},
      {"check-exist, the destination holds the same: record only",
       with(There(), [](KeyFacts& f) { f.compare = true; f.sameOnDest = true; }),
       Action::RecordOnly},
      {"check-exist, the destination differs: upload",
       with(There(), [](KeyFacts& f) { f.compare = true; f.sameOnDest = false; }),
       Action::Upload},
      {"renamed, its content already at the destination: move",
       with(There(), [](KeyFacts& f) { f.renamed = true; f.deletable = true; }), Action::Move},
      {"renamed without deletions: the old copy stays, the new one is a copy",
       with(There(), [](KeyFacts& f) { f.renamed = true; }), Action::Copy},
      {"a rename is no reason to skip the name check",
       with(There(), [](KeyFacts& f) { f.renamed = true; f.nameOk = false; }), Action::BadName},
      {"a rename needs no comparison",
       with(There(), [](KeyFacts& f) { f.renamed = true; f.deletable = true; f.compare = true; }),
       Action::Move},
      {"an answer not asked for changes nothing",
       with(There(), [](KeyFacts& f) { f.sameOnDest = true; }), Action::Upload},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT_EQ, so the trace tells which row failed; the loop goes on after a
    // failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decide(c.facts), c.want);
  }
}

}  // namespace
}  // namespace kestro::sync
