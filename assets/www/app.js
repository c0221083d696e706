// The device's web interface: both displays live with the device's keys, the timer over
// /api/tazu, the device's name, time, volume and status, Wi-Fi scan and join, and the radios.
// Start, pause and stop replace the running snapshot; the device applies a snapshot that is
// valid and newer than the one it holds, so each is stamped after the last one seen. A stop is
// not kept as a snapshot (the device only ends its run), so the page remembers it until a newer
// snapshot comes.
"use strict";

// The access key (when the device asks for one) lives for this tab only.
const accessKey = () => sessionStorage.getItem("tazu-key") || "";

const api = (path, options = {}) => {
  const headers = Object.assign({}, options.headers);
  if (accessKey()) headers["X-API-Token"] = accessKey();
  return fetch("/api/" + path, Object.assign({}, options, { headers })).then(async (r) => {
    const body = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(body.error || r.status + " " + r.statusText);
    return body;
  });
};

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

// ---- Displays and keys ----

const screenQuery = () => (accessKey() ? "?x-api-token=" + encodeURIComponent(accessKey()) : "");
watchScreen("front", $("screen-front"), screenQuery);
watchScreen("back", $("screen-back"), screenQuery);

// The device's key names cross its vertical keys ("up" presses Down): the buttons carry the
// name that presses the key drawn on them.
for (const button of document.querySelectorAll("button[data-key]")) {
  button.addEventListener("click", guard(() => api("input?key=" + button.dataset.key, { method: "POST" })));
}

// ---- Device ----

function describe(object) {
  const dl = document.createElement("dl");
  for (const [k, v] of Object.entries(object)) {
    const dt = document.createElement("dt");
    const dd = document.createElement("dd");
    dt.textContent = k;
    dd.textContent = typeof v === "object" && v !== null ? JSON.stringify(v) : String(v);
    dl.append(dt, dd);
  }
  return dl;
}

function showStatus(status) {
  const box = $("device-status");
  box.replaceChildren();
  for (const [part, object] of Object.entries(status)) {
    const article = document.createElement("article");
    const h = document.createElement("h3");
    h.textContent = part;
    article.append(h, describe(object));
    box.append(article);
  }
}

const refreshName = () => api("name").then((n) => {
  $("device-name").textContent = n.name;
  if (document.activeElement !== $("name")) $("name").value = n.name;
});
const refreshTime = () => api("time").then((t) => { $("time").textContent = t.timestamp; });
const refreshVolume = () => api("audio/volume").then((v) => {
  $("volume").value = v.volume;
  $("volume-value").textContent = v.volume;
});
const refreshStatus = () => api("status").then(showStatus);

$("name-form").addEventListener("submit", (e) => {
  e.preventDefault();
  guard(() => api("name", { method: "POST", body: JSON.stringify({ name: $("name").value }) }).then(refreshName))();
});
$("volume").addEventListener("change", guard(() =>
  api("audio/volume?volume=" + $("volume").value, { method: "POST" }).then(refreshVolume)));
$("volume").addEventListener("input", () => { $("volume-value").textContent = $("volume").value; });

// ---- Wi-Fi ----

const refreshWifi = () => api("wifi/status").then((w) => {
  $("wifi-state").textContent = w.state + (w.ssid ? " to " + w.ssid + " (" + w.rssi + " dBm)" : "");
});

function showNetworks(list) {
  const ul = $("wifi-networks");
  ul.replaceChildren();
  for (const n of list.networks) {
    const li = document.createElement("li");
    const join = document.createElement("button");
    join.type = "button";
    join.textContent = "Join";
    join.addEventListener("click", () => {
      $("wifi-ssid").value = n.ssid;
      $("wifi-security").value = n.security;
      $("wifi-form").hidden = false;
      $("wifi-password").focus();
    });
    li.append(n.ssid + " · " + n.security + " · " + n.rssi + " dBm ", join);
    ul.append(li);
  }
}

$("wifi-scan").addEventListener("click", guard(() => api("wifi/networks").then(showNetworks)));
$("wifi-disconnect").addEventListener("click", guard(() => api("wifi/disconnect", { method: "POST" }).then(refreshWifi)));
$("wifi-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const body = {
    ssid: $("wifi-ssid").value,
    password: $("wifi-password").value,
    security: $("wifi-security").value || "WPA2",
    ip_config: { ip_method: "dhcp" },
  };
  guard(() => api("wifi/connect", { method: "POST", body: JSON.stringify(body) }).then(() => {
    $("wifi-password").value = "";
    $("wifi-form").hidden = true;
    return refreshWifi();
  }))();
});

// ---- Radios ----

const refreshBle = () => api("ble/status").then((b) => {
  $("ble-status").textContent = b.status + (b.address ? " to " + b.address : "");
});
const refreshMatter = () => api("matter/commissioning").then((m) => {
  $("matter-status").textContent = m.fabric_count + " fabric(s), " + m.latest_commissioning_status.value.replace(/_/g, " ");
});

// Each part of the page reads on its own: one that fails says so and leaves the others.
const quietly = (fn) => () => fn().catch((e) => say(e.message));
const slow = [refreshStatus, refreshWifi, refreshBle, refreshMatter, refreshName, refreshVolume];
setInterval(quietly(refreshTime), 1000);
setInterval(() => slow.forEach((fn) => quietly(fn)()), 10000);

function startPage() {
  api("version").then((v) => { $("api-version").textContent = v.api_semver; }, (e) => say(e.message));
  api("access").then((a) => {
    $("access-mode").textContent = a.mode;
    $("key-field").hidden = a.mode !== "key";
    $("api-key").value = accessKey();
  }, (e) => say(e.message));
  guard(() => Promise.all([refreshSnapshot(), refreshProfiles()]))();
  [refreshTime, ...slow].forEach((fn) => quietly(fn)());
}

$("api-key").addEventListener("change", () => {
  sessionStorage.setItem("tazu-key", $("api-key").value);
  startPage();
});
startPage();
