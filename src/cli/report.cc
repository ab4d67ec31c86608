/*
 * Turns the counters and the outcome of a finished run into the summary text, a last line and an
 * exit status. MakeReport appends the summary line by line from the counters, then walks a single
 * if/else chain that picks the status and the last line together, so the two cannot disagree. The
 * chain's order is its ranking of troubles: the first that applies wins. Error messages and file
 * keys pass through log::Printable before they enter the text.
 */
#include "cli/report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "log/log.h"

namespace kestro::cli {

// Divides by 1024 until the number is below 1024 or the last unit is reached: 1536 goes round once
// and gives "1.5 KiB", while 312 stays "312 B" without a decimal. Past the last unit the number
// just grows, as in "2048.0 TiB".
std::string HumanBytes(double n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // 4 is the index of "TiB", so u never runs past kUnits; a unit added there needs this bound
  // raised too.
  while (n >= 1024 && u < 4) {
    n /= 1024;
    u++;
  }
  return u == 0 ? fmt::format("{:.0f} B", n) : fmt::format("{:.1f} {}", n, kUnits[u]);
}

namespace {

// The steady clock is not moved by changes to the system time, so the elapsed time cannot jump or
// go backwards.
double Seconds(const sync::RunStats& stats) {
  auto d = std::chrono::steady_clock::now() - stats.start;
  return std::chrono::duration<double>(d).count();
}

// Zero takes the plural: "0 files", "1 file", "2 files".
std::string Plural(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

RunReport MakeReport(sync::RunStats& stats, const sync::Outcome& outcome, bool dryRun,
                     bool check, bool interrupted) {
  RunReport r;
  double secs = Seconds(stats);
  // What this run sent, whatever came of it (files cut off or failed too);
  // the rate is of that.
  const int64_t sent = stats.sentBytes.load();
  const int64_t uploadedSent = stats.uploadedSentBytes.load();
  // The part of the uploaded files that this run did not have to send: with uploadedBytes at 10
  // MiB and uploadedSentBytes at 4 MiB, 6 MiB is reported as there from an earlier run.
  const int64_t resumed = stats.uploadedBytes.load() - uploadedSent;
  int64_t failed = stats.failed.load();
  // The same three counters are named one by one below, so a new reason for skipping must be added
  // in both places.
  int64_t skipped = stats.ignored + stats.special + stats.badNames;
  std::string& s = r.summary;
  s += "\n";
  // Extra files count as differences too: a check that finds nothing missing or changed but one
  // extra file still ends with kExitDiffers.
  const int64_t differences = stats.missing.load() + stats.differs.load() + stats.extra.load();
  if (check) {
    s += "Check: nothing was changed\n";
    s += fmt::format("Files checked: {}\n", stats.checked.load());
    s += fmt::format("Equal:         {}\n", stats.unchanged.load());
    s += fmt::format("Missing:       {}\n", stats.missing.load());
    s += fmt::format("Differs:       {}\n", stats.differs.load());
    if (stats.extra > 0) s += fmt::format("Extra:         {}\n", stats.extra.load());
  } else {
    if (dryRun) s += "Dry run: nothing was changed\n";
    s += fmt::format("Files checked: {}\n", stats.checked.load());
    if (dryRun) {
      // A dry run shows uploadedBytes whole; the split into sent and resumed bytes is made for a
      // real run alone.
      s += fmt::format("Would upload:  {} ({})\n", stats.uploaded.load(),
                       HumanBytes(static_cast<double>(stats.uploadedBytes.load())));
    } else {
      s += fmt::format("Uploaded:      {} ({}", stats.uploaded.load(),
                       HumanBytes(static_cast<double>(uploadedSent)));
      if (resumed > 0)
        s += fmt::format("; {} more was there from an earlier run",
                         HumanBytes(static_cast<double>(resumed)));
      s += ")\n";
    }
    s += fmt::format("Unchanged:     {}\n", stats.unchanged.load());
    s += fmt::format("{}{}\n", dryRun ? "Would delete:  " : "Deleted:       ",
                     stats.deleted.load());
  }
  if (int64_t moved = stats.moved.load(); moved > 0)
    s += fmt::format("Moved:         {} (renamed files moved at the destination, not sent)\n", moved);
  if (int64_t copied = stats.copied.load(); copied > 0)
    s += fmt::format("Copied:        {} (duplicates copied at the destination, not sent)\n",
                     copied);
  // The line is left open here; the reasons, if there are some, and then the line break are
  // appended below.
  s += fmt::format("Skipped:       {}", skipped);
  if (skipped > 0) {
    std::string why;
    // Reasons with a count of zero are left out, and the comma goes before each but the first: 2
    // ignored and 1 special file give "2 ignored, 1 special file".
    auto add = [&](int64_t n, const char* one, const char* many) {
      if (n == 0) return;
      why += (why.empty() ? "" : ", ") + Plural(n, one, many);
    };
    add(stats.ignored, "ignored", "ignored");
    add(stats.special, "special file", "special files");
    add(stats.badNames, "unusable name", "unusable names");
    s += " (" + why + ")";
  }
  s += "\n";
  s += fmt::format("Failed:        {}", failed);
  if (failed > 0) {
    std::string keys;
    for (auto& k : stats.FailedKeys()) keys += (keys.empty() ? "" : ", ") + log::Printable(k);
    // The count covers all failures but the list of keys is bounded by kFailedKeysKept, so the
    // dots tell the reader that more files failed than are named.
    if (failed > static_cast<int64_t>(sync::RunStats::kFailedKeysKept)) keys += ", ...";
    s += " (" + keys + ")";
  }
  s += "\n";
  if (stats.unreadable > 0)
    s += fmt::format("Unreadable:    {}\n", Plural(stats.unreadable, "directory", "directories"));
  if (stats.cutOff > 0)
    s += fmt::format("Cut off:       {} (what the destination confirmed is kept for the next "
                     "run)\n",
                     stats.cutOff.load());
  // After a run that ended early the line is printed even when the count is 0; otherwise it
  // appears only when files were left out.
  if (interrupted || outcome.Stopped || outcome.RootChanged || stats.notAttempted > 0)
    s += fmt::format("Not attempted: {}\n", stats.notAttempted.load());
  // The two differ when bytes went out for files that did not end up uploaded. With 7 MiB sent and
  // 5 MiB of it for uploaded files, both figures are shown, which explains why the rate below does
  // not match the "Uploaded" line.
  if (sent != uploadedSent)
    s += fmt::format("Sent:          {} in all ({} for the files uploaded)\n",
                     HumanBytes(static_cast<double>(sent)),
                     HumanBytes(static_cast<double>(uploadedSent)));
  // A run with no measurable duration shows a rate of 0 instead of dividing by zero.
  s += fmt::format("Elapsed:       {:.1f} s ({}/s)\n", secs,
                   HumanBytes(secs > 0 ? static_cast<double>(sent) / secs : 0));

  // Taking the larger of the two keeps "{} of {} files failed" sensible: the first number can
  // never exceed the second.
  int64_t total = std::max<int64_t>(stats.checked.load(), failed);
  // Being stopped by the user outranks everything below, so errors met before the interruption
  // show in the summary but do not change the status. Likewise a check with failed files ends with
  // kExitPartial, not kExitDiffers, since its comparison is incomplete.
  if (interrupted) {
    r.status = kExitInterrupted;
    r.lastLine = "Sync stopped by the user";
    std::vector<std::string> left;
    if (stats.cutOff > 0)
      left.push_back(fmt::format("{} cut off half-way (their blocks are kept for the next run)",
                                 Plural(stats.cutOff, "file", "files")));
    if (stats.notAttempted > 0)
      left.push_back(fmt::format("{} not attempted", Plural(stats.notAttempted, "file", "files")));
    if (!stats.walkDone) left.push_back("the source not fully scanned");
    // The first part follows a colon and the others a semicolon, as in "Sync stopped by the user:
    // 5 files not attempted; the source not fully scanned". With no parts the sentence stands
    // alone.
    for (size_t i = 0; i < left.size(); i++) r.lastLine += (i == 0 ? ": " : "; ") + left[i];
  } else if (outcome.RootChanged) {
    r.status = kExitSource;
    r.lastLine = "Sync stopped: " + log::Printable(outcome.RootChanged.Message());
  } else if (outcome.Stopped) {
    r.status = kExitStopped;
    // The cause may be a reply's text: never a line or an escape of its own.
    r.lastLine = "Sync stopped early: " + log::Printable(outcome.Stopped.Message());
  } else if (outcome.SourceFailed) {
    r.status = kExitSource;
    r.lastLine =
        "Sync failed: cannot read the source: " + log::Printable(outcome.SourceFailed.Message());
  } else if (!outcome.DeletionsHeld.empty()) {
    // Held-back deletions decide the status even when files failed as well; the failures are then
    // only appended to the line.
    r.status = kExitHeldBack;
    r.lastLine = "Sync finished, deletions held back: " + log::Printable(outcome.DeletionsHeld);
    if (failed > 0) r.lastLine += fmt::format("; {} of {} files failed", failed, total);
  } else if (failed > 0 || stats.unreadable > 0) {
    r.status = kExitPartial;
    r.lastLine = "Sync finished with errors:";
    // Each part brings its own leading space or semicolon, because either may be absent: failures
    // alone, unreadable directories alone, or "... files failed; 1 directory could not be read,
    // ...".
    if (failed > 0) r.lastLine += fmt::format(" {} of {} files failed", failed, total);
    if (stats.unreadable > 0)
      r.lastLine +=
          fmt::format("{} {} could not be read, so nothing was deleted", failed > 0 ? ";" : "",
                      Plural(stats.unreadable, "directory", "directories"));
  } else if (check && differences > 0) {
    r.status = kExitDiffers;
    r.lastLine = fmt::format("Check found differences: {} missing, {} differ at the destination",
                             stats.missing.load(), stats.differs.load());
    if (stats.extra > 0)
      r.lastLine += fmt::format(", {} there that the source does not hold", stats.extra.load());
  } else if (check) {
    r.status = kExitOK;
    r.lastLine = "\nCheck done: the destination holds every file, the same";
  } else {
    r.status = kExitOK;
    r.lastLine = "\nSync done!";
  }
  // The two successful endings already begin with a line break, so adding one here for the rest
  // sets every last line apart from the summary by one empty line.
  if (r.status != kExitOK) r.lastLine = "\n" + r.lastLine;
  return r;
}

}  // namespace kestro::cli
