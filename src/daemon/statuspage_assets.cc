// The status page's style, and the script that redraws it from
// /status.json every second (the page is served drawn: statuspage_html.cc).
// Everything from the snapshot goes in through textContent, never as
// markup; the texts come worded in the snapshot's "shown".
#include "daemon/statuspage.h"

namespace kestro::daemon {

// The rules find their elements by class and id, so they depend on the markup in
// statuspage_html.cc and on the elements the script makes. .badge alone is grey, which is what
// shows when the script drops the state class because no answer came; the four coloured variants
// match the words of Name(). The narrow-screen rule hides columns 2 and 4 of the flight table by
// position, the bar and the rate, so adding or moving a column means new numbers there. The text
// must not contain a closing bracket followed by css and a double quote, which would end the raw
// string.
const char* const kStatusPageCss = R"css(
body { font: 15px/1.45 system-ui, sans-serif; margin: 24px auto; max-width: 980px;
       padding: 0 16px; color: #1f2328; background: #ffffff; }
header { display: flex; align-items: center; gap: 16px; }
h1 { font-size: 22px; margin: 0; }
h2 { font-size: 16px; margin: 22px 0 6px; border-bottom: 1px solid #d0d7de; }
.badge { display: inline-block; min-width: 90px; padding: 6px 14px; border-radius: 6px;
         color: #ffffff; font-weight: 600; text-align: center; background: #6e7781; }
.badge.syncing { background: #0b5cad; }
.badge.idle { background: #1a7f37; }
.badge.blocked { background: #9a6700; }
.badge.failing { background: #cf222e; }
#reason { margin: 10px 0 0; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 2px 16px; margin: 0; }
dt { color: #57606a; }
dd { margin: 0; overflow-wrap: break-word; min-width: 0; }
ul, ol { margin: 0; padding-left: 20px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 3px 8px 3px 0; vertical-align: middle; }
td.file { overflow-wrap: break-word; word-break: normal; max-width: 60ch; }
.bar { width: 160px; height: 10px; background: #d0d7de; border-radius: 5px; overflow: hidden; }
.bar > div { height: 100%; background: #0b5cad; }
.muted { color: #57606a; }
footer { margin-top: 24px; display: flex; flex-wrap: wrap; gap: 6px 24px; color: #57606a; }
/* A phone: the bar and the rate go, names keep whole words where they can. */
@media (max-width: 600px) {
  body { margin: 12px auto; padding: 0 8px; }
  .bar { width: 60px; }
  #flight th:nth-child(2), #flight td:nth-child(2), #flight th:nth-child(4),
  #flight td:nth-child(4) { display: none; }
  td.file { max-width: none; }
}
)css";

// tick sets its next run only after the answer is drawn or has failed, so requests never overlap
// and the period is one second plus the time the answer took. A failed fetch, an HTTP error, bad
// JSON or an exception in draw ends in the catch, which changes only the badge and the reason; the
// next good answer restores both. draw empties and refills the lists and rows each time. Each pair
// gives an element id, then its key in "shown"; an id absent from the page makes text() throw, and
// nothing after it is drawn.
const char* const kStatusPageJs = R"js("use strict";
(function () {
  const $ = (id) => document.getElementById(id);

  function text(id, s) { $(id).textContent = s; }
  function cell(row, s, cls) {
    const td = row.insertCell();
    td.textContent = s;
    if (cls) td.className = cls;
    return td;
  }

  function list(id, items, field) {
    const el = $(id);
    el.replaceChildren();
    for (const item of items) {
      const li = document.createElement("li");
      li.textContent = field ? item[field] : item;
      el.appendChild(li);
    }
  }

  function draw(s) {
    const t = s.shown;
    document.title = t.title;
    text("task", s.task);
    const badge = $("state");
    badge.textContent = s.state;
    badge.className = "badge " + s.state;
    text("reason", t.reason);
    text("source", s.source);
    list("dests", s.destinations);

    const body = $("flight").tBodies[0];
    body.replaceChildren();
    for (const f of s.in_flight) {
      const row = body.insertRow();
      cell(row, f.key, "file");
      const bar = document.createElement("div");
      bar.className = "bar";
      const fill = document.createElement("div");
      fill.style.width = f.pct.toFixed(1) + "%";
      bar.appendChild(fill);
      row.insertCell().appendChild(bar);
      cell(row, f.progress);
      cell(row, f.rate);
      cell(row, f.left);
    }
    // Texts that do not apply are emptied, not hidden: the page reads the
    // same to anything that takes its text.
    $("flight").hidden = s.in_flight.length === 0;
    for (const [id, key] of [["flight-none", "flight_none"], ["flight-count", "flight_count"],
                             ["width", "width"],
                             ["doing", "doing"], ["uploaded", "uploaded"], ["moved", "moved"],
                             ["deleted", "deleted"], ["queued", "queued"],
                             ["delayed", "delayed"], ["failed", "failed"], ["held", "held"],
                             ["in-batch", "in_batch"], ["waiting-count", "waiting_count"],
                             ["waiting-none", "waiting_none"],
                             ["failures-none", "failures_none"], ["last-scan", "last_scan"],
                             ["last-success", "last_success"], ["version", "version"],
                             ["uptime", "uptime"]])
      text(id, t[key]);
    // The keys that wait (held deletions too), as many as the snapshot names.
    list("waiting", s.waiting);
    list("failures", s.failures, "line");
    text("updated", new Date().toLocaleTimeString());
  }

  async function tick() {
    try {
      const r = await fetch("/status.json", {cache: "no-store"});
      if (!r.ok) throw new Error("HTTP " + r.status);
      draw(await r.json());
    } catch (e) {
      const badge = $("state");
      badge.textContent = "no answer";
      badge.className = "badge";
      text("reason", "kestrod does not answer (" + e.message + "); the page keeps asking.");
    }
    setTimeout(tick, 1000);
  }
  tick();
})();
)js";

}  // namespace kestro::daemon
