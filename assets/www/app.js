// The device's web interface: its version and access mode, and the timer over /api/tazu.
// Start, pause and stop replace the running snapshot; the device applies a snapshot that is
// valid and newer than the one it holds, so each is stamped after the last one seen. A stop is
// not kept as a snapshot (the device only ends its run), so the page remembers it until a newer
// snapshot comes.
"use strict";

const api = (path, options = {}) =>
  fetch("/api/" + path, options).then(async (r) => {
    const body = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(body.error || r.status + " " + r.statusText);
    return body;
  });

const $ = (id) => document.getElementById(id);
let snapshot = null;
let shownAt = 0;
let stoppedStamp = null; // the snapshot that was current when the timer was stopped

function say(text) {
  $("status").textContent = text;
}

function leftMs(s) {
  if (s.type === "SIMPLE") return s.time_left_ms;
  if (s.type === "INTERVAL") return s.current_interval_time_left_ms;
  return null;
}

function clock(ms) {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600), m = Math.floor((total % 3600) / 60), s = total % 60;
  return (h ? h + ":" : "") + String(m).padStart(2, "0") + ":" + String(s).padStart(2, "0");
}

function showSnapshot(body) {
  snapshot = body;
  shownAt = Date.now();
  const s = body.snapshot;
  if (stoppedStamp !== null && body.snapshot_timestamp_ms > stoppedStamp) stoppedStamp = null;
  const running = s.type !== "NOT_STARTED" && stoppedStamp === null;
  $("timer-type").textContent = running ? s.type.toLowerCase() : "not started";
  $("timer-state").textContent = running ? (s.is_paused ? "paused" : "running") : "";
  const left = running ? leftMs(s) : null;
  $("timer-left").textContent = left === null ? "" : clock(left);
  document.body.dataset.timer = running ? (s.is_paused ? "paused" : "running") : "stopped";
  document.body.dataset.stamp = String(body.snapshot_timestamp_ms);
}

const refreshSnapshot = () => api("tazu/snapshot").then(showSnapshot);

function newCardId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return [h.slice(0, 8), h.slice(8, 12), h.slice(12, 16), h.slice(16, 20), h.slice(20)].join("-");
}

async function putSnapshot(s) {
  const before = snapshot ? snapshot.snapshot_timestamp_ms : 0;
  const stamp = Math.max(Date.now(), before + 1);
  await api("tazu/snapshot", { method: "PUT", body: JSON.stringify({ snapshot: s, snapshot_timestamp_ms: stamp }) });
  if (s.type === "NOT_STARTED") {
    stoppedStamp = before;
    return refreshSnapshot();
  }
  // The service applies the snapshot in its own thread (a stamp ahead of its clock becomes
  // its now): read until a newer one shows, or give up.
  for (let i = 0; i < 20; i++) {
    const body = await api("tazu/snapshot");
    if (body.snapshot_timestamp_ms > before) {
      stoppedStamp = null;
      return showSnapshot(body);
    }
    await new Promise((done) => setTimeout(done, 100));
  }
  say("the device kept its own timer");
  return refreshSnapshot();
}

const settings = () => (snapshot && snapshot.snapshot.tazu_bar_settings) ||
  { theme: "tazu", show_work_phase_only: false, trigger_smart_home: false };

function start() {
  const s = snapshot && snapshot.snapshot;
  if (s && s.type !== "NOT_STARTED" && stoppedStamp === null) return putSnapshot(Object.assign({}, s, { is_paused: false }));
  return putSnapshot({ type: "INFINITE", card_id: newCardId(), is_paused: false, tazu_bar_settings: settings() });
}

function pause() {
  const s = snapshot && snapshot.snapshot;
  if (!s || s.type === "NOT_STARTED" || stoppedStamp !== null) return Promise.resolve();
  return putSnapshot(Object.assign({}, s, { is_paused: true }));
}

const stop = () => putSnapshot({ type: "NOT_STARTED", tazu_bar_settings: settings() });

function refreshProfiles() {
  return Promise.all(["tazu", "custom"].map((slot) =>
    api("tazu/profiles/" + slot).then((p) => { $("profile-" + slot).textContent = JSON.stringify(p, null, 2); })));
}

function guard(fn) {
  return () => fn().then(() => say(""), (e) => say(e.message));
}

$("start").addEventListener("click", guard(start));
$("pause").addEventListener("click", guard(pause));
$("stop").addEventListener("click", guard(stop));
$("refresh").addEventListener("click", guard(() => Promise.all([refreshSnapshot(), refreshProfiles()])));

// The countdown moves between reads; a read every 10 s puts it right.
setInterval(() => {
  if (!snapshot) return;
  const s = snapshot.snapshot;
  const left = leftMs(s);
  if (left !== null && !s.is_paused && stoppedStamp === null) $("timer-left").textContent = clock(left - (Date.now() - shownAt));
}, 1000);
setInterval(() => refreshSnapshot().catch(() => {}), 10000);

api("version").then((v) => { $("api-version").textContent = v.api_semver; }, (e) => say(e.message));
api("access").then((a) => { $("access-mode").textContent = a.mode; }, (e) => say(e.message));
guard(() => Promise.all([refreshSnapshot(), refreshProfiles()]))();
