// The status page as served: its markup drawn from a snapshot, every text
// from the snapshot escaped for HTML. The script (statuspage_assets.cc)
// redraws the same elements, found by their ids, from later snapshots.
#include <string>

#include <fmt/format.h>

#include "daemon/statuspage.h"

namespace kestro::daemon {

namespace {

using nlohmann::json;

// Text for an element's content (the page puts no outside text in an
// attribute).
std::string Escape(const std::string& s) {
  // Quotes pass unchanged, so the result belongs between tags, not inside an attribute value.
  // Going byte by byte keeps UTF-8 whole, since no byte of a multi-byte character equals one of
  // these three.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON string gives its bare characters, where dump() would add quotes and escapes; other values
// are written as JSON, the number 5 as "5".
std::string Str(const json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

// The text of `key` in the snapshot's worded texts.
std::string Shown(const json& snap, const char* key) {
  // A key absent from "shown" gives an empty text, but "shown" itself must be present: operator[]
  // on a const json requires the key to exist.
  return Escape(Str(snap["shown"].value(key, json(""))));
}

std::string Items(const json& list, const char* field = nullptr) {
  std::string out;
  // With `field` each item is an object and that member is its text, as "line" is for a failure;
  // without it the item itself is the text.
  for (const json& item : list) out += "<li>" + Escape(Str(field ? item[field] : item)) + "</li>";
  return out;
}

std::string FlightRows(const json& flight) {
  std::string out;
  for (const json& f : flight) {
    // The cells keep the order of the table head and of the script's draw(): file, bar, progress,
    // rate, time left. The phone style hides columns by number, so all of them have to change
    // together.
    out += fmt::format(
        "<tr><td class=\"file\">{}</td><td><div class=\"bar\"><div style=\"width:{:.1f}%\">"
        "</div></div></td><td>{}</td><td>{}</td><td>{}</td></tr>",
        Escape(Str(f["key"])), f.value("pct", 0.0), Escape(Str(f["progress"])),
        Escape(Str(f["rate"])), Escape(Str(f["left"])));
  }
  return out;
}

}  // namespace

// Each text from the snapshot passes through Escape, directly or by way of Shown, Items or
// FlightRows; a new field has to do the same, as the result is sent as HTML. The ids are what the
// script looks up to redraw.
std::string RenderStatusPage(const json& s) {
  // One of the fixed words of Name(), which is why it can stand in the class attribute below
  // although Escape leaves quotes alone.
  const std::string state = Escape(Str(s["state"]));
  const bool flying = !s["in_flight"].empty();
  std::string h;
  h += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  h += "<title>" + Shown(s, "title") + "</title>\n";
  h += "<link rel=\"stylesheet\" href=\"/status.css\">\n"
       "<script src=\"/status.js\" defer></script>\n</head>\n<body>\n<header>\n";
  h += "  <h1>kestrod <span id=\"task\">" + Escape(Str(s["task"])) + "</span></h1>\n";
  h += "  <span id=\"state\" class=\"badge " + state + "\">" + state + "</span>\n</header>\n";
  h += "<p id=\"reason\">" + Shown(s, "reason") + "</p>\n";
  h += "<section>\n  <h2>Where</h2>\n  <dl>\n";
  h += "    <dt>Source</dt><dd id=\"source\">" + Escape(Str(s["source"])) + "</dd>\n";
  h += "    <dt>Destination</dt><dd><ul id=\"dests\">" + Items(s["destinations"]) +
       "</ul></dd>\n  </dl>\n</section>\n";
  h += "<section>\n  <h2>In flight <span id=\"flight-count\" class=\"muted\">" +
       Shown(s, "flight_count") + "</span></h2>\n";
  h += "  <p id=\"width\" class=\"muted\">" + Shown(s, "width") + "</p>\n";
  // The table is written even with no rows, only hidden, because the script looks it up to fill
  // its body and to show it later.
  h += std::string("  <table id=\"flight\"") + (flying ? "" : " hidden") +
       ">\n    <thead><tr><th>File</th><th>Progress</th><th>Sent</th><th>Rate</th>"
       "<th>Left</th></tr></thead>\n    <tbody>" +
       FlightRows(s["in_flight"]) + "</tbody>\n  </table>\n";
  h += "  <p id=\"flight-none\" class=\"muted\">" + Shown(s, "flight_none") + "</p>\n";
  h += "  <p id=\"doing\" class=\"muted\">" + Shown(s, "doing") + "</p>\n</section>\n";
  h += "<section>\n  <h2>So far</h2>\n  <dl class=\"counts\">\n";
  // Each entry is label, element id, key in "shown"; the last two differ for "in-batch" and
  // "in_batch". The element type comes from the first entry, and the others convert to it.
  for (const auto& [label, id, key] :
       {std::tuple{"Uploaded", "uploaded", "uploaded"}, {"Moved or copied", "moved", "moved"},
        {"Deleted", "deleted", "deleted"}, {"Queued", "queued", "queued"},
        {"Waiting", "delayed", "delayed"}, {"Deletions held", "held", "held"},
        {"In batches", "in-batch", "in_batch"}, {"Failed attempts", "failed", "failed"}})
    h += fmt::format("    <dt>{}</dt><dd id=\"{}\">{}</dd>\n", label, id, Shown(s, key));
  h += "  </dl>\n</section>\n";
  h += "<section>\n  <h2>Waiting <span id=\"waiting-count\" class=\"muted\">" +
       Shown(s, "waiting_count") + "</span></h2>\n";
  h += "  <ul id=\"waiting\">" + Items(s["waiting"]) + "</ul>\n";
  h += "  <p id=\"waiting-none\" class=\"muted\">" + Shown(s, "waiting_none") +
       "</p>\n</section>\n";
  h += "<section>\n  <h2>Last failures</h2>\n";
  h += "  <ol id=\"failures\">" + Items(s["failures"], "line") + "</ol>\n";
  h += "  <p id=\"failures-none\" class=\"muted\">" + Shown(s, "failures_none") +
       "</p>\n</section>\n";
  h += "<footer>\n";
  h += "  <span>Last full scan: <span id=\"last-scan\">" + Shown(s, "last_scan") +
       "</span></span>\n";
  h += "  <span>Last success: <span id=\"last-success\">" + Shown(s, "last_success") +
       "</span></span>\n";
  h += "  <span>kestrod <span id=\"version\">" + Shown(s, "version") +
       "</span>, up <span id=\"uptime\">" + Shown(s, "uptime") + "</span></span>\n";
  // This first value is the server's clock; the script replaces it with the browser's own time at
  // each redraw.
  h += "  <span class=\"muted\">updated <span id=\"updated\">" + Shown(s, "now_clock") +
       "</span></span>\n";
  h += "</footer>\n</body>\n</html>\n";
  return h;
}

}  // namespace kestro::daemon
