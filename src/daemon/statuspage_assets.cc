// The status page: markup, style and the script that fills it in from
// /status.json every second. Everything from the snapshot goes in through
// textContent, never as markup.
#include "daemon/statuspage.h"

namespace kestro::daemon {

const char* const kStatusPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kestrod</title>
<link rel="stylesheet" href="/status.css">
<script src="/status.js" defer></script>
</head>
<body>
<header>
  <h1>kestrod <span id="task"></span></h1>
  <span id="state" class="badge">loading</span>
</header>
<p id="reason"></p>
<noscript><p>This page is drawn by its script; the same facts are at
<a href="/status.json">/status.json</a>.</p></noscript>
<section>
  <h2>Where</h2>
  <dl>
    <dt>Source</dt><dd id="source"></dd>
    <dt>Destination</dt><dd><ul id="dests"></ul></dd>
  </dl>
</section>
<section>
  <h2>In flight <span id="flight-count" class="muted"></span></h2>
  <table id="flight">
    <thead><tr><th>File</th><th>Progress</th><th>Sent</th><th>Rate</th><th>Left</th></tr></thead>
    <tbody></tbody>
  </table>
  <p id="flight-none" class="muted"></p>
  <p id="doing" class="muted"></p>
</section>
<section>
  <h2>So far</h2>
  <dl class="counts">
    <dt>Uploaded</dt><dd id="uploaded"></dd>
    <dt>Moved or copied</dt><dd id="moved"></dd>
    <dt>Deleted</dt><dd id="deleted"></dd>
    <dt>Queued</dt><dd id="queued"></dd>
    <dt>Waiting</dt><dd id="delayed"></dd>
    <dt>Deletions held</dt><dd id="held"></dd>
    <dt>In batches</dt><dd id="in-batch"></dd>
    <dt>Failed attempts</dt><dd id="failed"></dd>
  </dl>
</section>
<section>
  <h2>Waiting <span id="waiting-count" class="muted"></span></h2>
  <ul id="waiting"></ul>
  <p id="waiting-none" class="muted"></p>
</section>
<section>
  <h2>Last failures</h2>
  <ol id="failures"></ol>
  <p id="failures-none" class="muted"></p>
</section>
<footer>
  <span>Last full scan: <span id="last-scan"></span></span>
  <span>Last success: <span id="last-success"></span></span>
  <span>kestrod <span id="version"></span>, up <span id="uptime"></span></span>
  <span class="muted">updated <span id="updated"></span></span>
</footer>
</body>
</html>
)html";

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
dd { margin: 0; overflow-wrap: anywhere; }
ul, ol { margin: 0; padding-left: 20px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 3px 8px 3px 0; vertical-align: middle; }
td.file { overflow-wrap: anywhere; }
.bar { width: 160px; height: 10px; background: #d0d7de; border-radius: 5px; overflow: hidden; }
.bar > div { height: 100%; background: #0b5cad; }
.muted { color: #57606a; }
footer { margin-top: 24px; display: flex; flex-wrap: wrap; gap: 6px 24px; color: #57606a; }
)css";

const char* const kStatusPageJs = R"js("use strict";
(function () {
  const $ = (id) => document.getElementById(id);

  function bytes(n) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
  }
  function span(s) {
    s = Math.max(0, Math.round(s));
    if (s < 60) return s + " s";
    if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
    if (s < 86400) return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
    return Math.floor(s / 86400) + " d " + Math.floor((s % 86400) / 3600) + " h";
  }
  function when(unix, now) {
    if (!unix) return "not yet";
    return new Date(unix * 1000).toLocaleString() + " (" + span(now - unix) + " ago)";
  }
  function files(n) { return n + (n === 1 ? " file" : " files"); }
  function text(id, s) { $(id).textContent = s; }
  function cell(row, s, cls) {
    const td = row.insertCell();
    td.textContent = s;
    if (cls) td.className = cls;
    return td;
  }

  function draw(s) {
    document.title = "kestrod " + s.task + ": " + s.state;
    text("task", s.task);
    const badge = $("state");
    badge.textContent = s.state;
    badge.className = "badge " + s.state;
    text("reason", s.reason + (s.next_attempt ? " (next attempt at " +
         new Date(s.next_attempt * 1000).toLocaleTimeString() + ")" : ""));
    text("source", s.source);
    const dests = $("dests");
    dests.replaceChildren();
    for (const d of s.destinations) {
      const li = document.createElement("li");
      li.textContent = d;
      dests.appendChild(li);
    }

    const body = $("flight").tBodies[0];
    body.replaceChildren();
    const live = new Set();
    for (const f of s.in_flight) {
      live.add(f.key);
      // From its first byte, of what this run sent (not what an earlier
      // run had sent, which counts as done).
      const rate = f.seconds > 0.5 ? f.sent / f.seconds : 0;
      const row = body.insertRow();
      cell(row, f.key, "file");
      const bar = document.createElement("div");
      bar.className = "bar";
      const fill = document.createElement("div");
      const pct = f.size > 0 ? Math.min(100, 100 * f.done / f.size) : 100;
      fill.style.width = pct.toFixed(1) + "%";
      bar.appendChild(fill);
      row.insertCell().appendChild(bar);
      cell(row, bytes(f.done) + " of " + bytes(f.size) + " (" + pct.toFixed(0) + "%)");
      cell(row, rate > 0 ? bytes(Math.round(rate)) + "/s" : f.sent > 0 ? "" : "waiting");
      cell(row, rate > 0 ? span((f.size - f.done) / rate) : "");
    }
    // Texts that do not apply are emptied, not hidden: the page reads the
    // same to anything that takes its text.
    $("flight").hidden = s.in_flight.length === 0;
    text("flight-none", s.in_flight.length ? "" : "Nothing is being sent.");
    text("flight-count", s.in_flight_count > s.in_flight.length
         ? "(" + s.in_flight.length + " of " + s.in_flight_count + " shown)" : "");
    const other = s.doing.filter((k) => !live.has(k));
    text("doing", other.length ? "Also at work on: " + other.join(", ") : "");

    const c = s.counts;
    text("uploaded", files(c.uploaded) + ", " + bytes(c.uploaded_bytes));
    text("moved", String(c.moved));
    text("deleted", String(c.deleted));
    text("queued", String(s.queued));
    text("delayed", s.delayed + " (settling or due for another attempt)");
    text("failed", c.failed_attempts + (c.failing_keys ? ", " + files(c.failing_keys) +
         " waiting for another attempt" : ""));
    text("held", String(s.held));
    text("in-batch", String(s.in_batch));

    // The keys that wait (held deletions too), as many as the snapshot names.
    const waiting = $("waiting");
    waiting.replaceChildren();
    for (const k of s.waiting) {
      const li = document.createElement("li");
      li.textContent = k;
      waiting.appendChild(li);
    }
    text("waiting-count", s.waiting_count > s.waiting.length
         ? "(" + s.waiting.length + " of " + s.waiting_count + " shown)"
         : s.waiting_count ? "(" + s.waiting_count + ")" : "");
    text("waiting-none", s.waiting_count ? "" : "Nothing waits.");

    const list = $("failures");
    list.replaceChildren();
    for (const f of s.failures) {
      const li = document.createElement("li");
      li.textContent = new Date(f.time * 1000).toLocaleTimeString() + "  " + f.what +
                       (f.times > 1 ? "  (" + f.times + " times)" : "");
      list.appendChild(li);
    }
    text("failures-none", s.failures.length ? "" : "None.");

    text("last-scan", s.scanning ? "running now" : when(s.last_scan, s.now));
    text("last-success", when(s.last_success, s.now));
    text("version", "v" + s.version);
    text("uptime", span(s.uptime_seconds));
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
