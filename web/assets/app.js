// The driver's page: follows the driver's event stream and routes through
// its JSON API. The key stays in this tab's sessionStorage and travels only
// in the Authorization header.
"use strict";

const keyName = "vxr-key";
const state = {
  status: null,
  sources: new Map(),       // number -> {number, name, virtual}
  destinations: new Map(),  // number -> row
  pickedDest: 0,
  pickedDests: new Set(),   // several destinations picked at once
  several: false,
  pickedSource: -1,
  virtualRouting: false,
  lost: false,              // the event stream is gone: what is shown may be old
  streamAbort: null,
  retryTimer: 0,
  lastByteAt: 0,
  silencedAbort: null,
  fadeTimer: 0,
};
// The driver sends something at least every 15 s; silence longer than this is a lost link.
const silenceLimitMs = 40000;

const $ = (id) => document.getElementById(id);

function key() { return sessionStorage.getItem(keyName) || ""; }
function authHeaders() {
  const k = key();
  return k ? { Authorization: "Bearer " + k } : {};
}

function say(text, isError) {
  clearTimeout(state.fadeTimer);
  const m = $("message");
  m.textContent = text;
  m.className = isError ? "error" : "";
}

// A line about a command sent: it fades after a few seconds.
function sayBriefly(text) {
  say(text);
  state.fadeTimer = setTimeout(() => {
    $("message").className = "faded";
    state.fadeTimer = setTimeout(() => say(""), 1500);
  }, 4000);
}

function setBadge(id, text, good) {
  const b = $(id);
  b.textContent = text;
  b.className = "badge " + (good === undefined ? "" : good ? "good" : "bad");
}

function sourceLabel(n) {
  if (n === undefined || n === null || n < 0) return "unknown";
  if (n === 0) return "0000 PARK";
  const s = state.sources.get(n);
  return String(n).padStart(4, "0") + (s && s.name ? " " + s.name : "");
}

function shownTally(row) {
  return row.virtual && state.virtualRouting ? row.virtualTally : row.tally;
}

// The slots that have failed, from the last status.
function failedSlots() {
  return state.status ? state.status.slots.filter((slot) => slot.state !== "OK") : [];
}

// A destination served by a failed slot shows what the slot last knew.
function isStale(number) {
  return failedSlots().some((slot) => number >= slot.minDestination && number <= slot.maxDestination);
}

// ---- status ---------------------------------------------------------------

function showStatus(s) {
  state.status = s;
  state.virtualRouting = s.firstVirtual !== 0;
  document.title = "VXR " + String(s.device).padStart(3, "0") + " " + s.name;
  $("title").textContent = "VXR_" + String(s.device).padStart(3, "0") + " \u2013 " + s.name;
  setBadge("redundancy", s.redundancy, s.redundancy === "TxRx");
  setBadge("nexus", s.registered ? "NEXUS registered" : "NEXUS not registered", s.registered);
  setBadge("commands", s.commandsEnabled ? "commands enabled" : "commands inhibited", s.commandsEnabled);
  const failed = failedSlots();
  $("alarm").textContent = failed.map((slot) => "Port " + slot.slot + " failed").join(" \u00b7 ");
  $("alarm").classList.toggle("hidden", failed.length === 0);
  const body = $("slots").tBodies[0];
  body.replaceChildren();
  for (const slot of s.slots) {
    const tr = body.insertRow();
    const cells = [slot.slot, slot.protocol || "none", slot.target || "COM" + slot.com, slot.state,
      slot.commEvents, String(slot.pollDestination).padStart(4, "0"),
      slot.secondsSinceReception === null ? "never" : slot.secondsSinceReception + " s ago"];
    const headings = ["Slot", "Protocol", "Port", "State", "Comm events", "Polling", "Last answer"];
    cells.forEach((text, i) => {
      const td = tr.insertCell();
      td.textContent = text;
      td.dataset.label = headings[i];
      if (i === 3) td.className = "state-" + slot.state;
    });
  }
  $("counters").textContent = "Commands " + s.commands + " \u00b7 revertives " + s.revertives +
    " \u00b7 " + s.sources + " sources, " + s.destinations + " destinations \u00b7 " + s.mode +
    " \u00b7 up " + Math.floor(s.uptimeSeconds / 60) + " min \u00b7 version " + s.version;
}

// ---- lists ----------------------------------------------------------------

function matches(filter, number, name) {
  if (!filter) return true;
  const f = filter.toLowerCase();
  return String(number).includes(f) || (name || "").toLowerCase().includes(f);
}

function showSources(list) {
  state.sources = new Map(list.map((s) => [s.number, s]));
  const ul = $("sources");
  ul.replaceChildren();
  for (const s of list) {
    const li = document.createElement("li");
    li.id = "source-" + s.number;
    li.dataset.number = s.number;
    li.textContent = String(s.number).padStart(4, "0") + (s.virtual ? "v" : "") + "  " + s.name;
    ul.appendChild(li);
  }
  filterList("source-filter");
  for (const row of state.destinations.values()) fillRow(row);
  refreshPicked();
}

function fillRow(row, flash) {
  const tr = $("dest-" + row.number);
  if (!tr) return;
  const tally = shownTally(row);
  tr.cells[0].textContent = String(row.number).padStart(4, "0") + (row.virtual ? "v" : "");
  tr.cells[1].textContent = row.name;
  tr.cells[2].textContent = tally < 0 ? "?" : String(tally).padStart(4, "0");
  const s = state.sources.get(tally);
  tr.cells[3].textContent = tally === 0 ? "PARK" : s ? s.name : "";
  const marks = tr.cells[4];
  marks.replaceChildren();
  const stale = isStale(row.number);
  if (stale) marks.appendChild(mark("STALE", "stale"));
  if (row.locked) marks.appendChild(mark("LOCKED", "lock"));
  if (row.virtual) marks.appendChild(mark("VIRTUAL", "virtual"));
  tr.classList.toggle("locked", row.locked);
  tr.classList.toggle("stale", stale);
  tr.dataset.stale = stale ? "1" : "0";
  tr.dataset.tally = String(tally);
  tr.dataset.locked = row.locked ? "1" : "0";
  if (flash) {
    tr.classList.remove("changed");
    void tr.offsetWidth;  // restarts the animation
    tr.classList.add("changed");
  }
}

function mark(text, kind) {
  const span = document.createElement("span");
  span.className = "mark " + kind;
  span.textContent = text;
  return span;
}

function showDestinations(rows) {
  state.destinations = new Map(rows.map((r) => [r.number, r]));
  const body = $("dests").tBodies[0];
  body.replaceChildren();
  for (const row of rows) {
    const tr = body.insertRow();
    tr.id = "dest-" + row.number;
    tr.dataset.number = row.number;
    for (let i = 0; i < 5; i++) tr.insertCell().className = i === 0 || i === 2 ? "num" : "";
    fillRow(row);
  }
  if (!state.destinations.has(state.pickedDest)) state.pickedDest = rows.length ? rows[0].number : 0;
  filterList("dest-filter");
  refreshPicked();
}

function updateDestination(row) {
  state.destinations.set(row.number, row);
  fillRow(row, true);
  if (row.number === state.pickedDest) refreshPicked();
}

function filterList(inputId) {
  const filter = $(inputId).value.trim();
  if (inputId === "dest-filter") {
    for (const tr of $("dests").tBodies[0].rows) {
      const row = state.destinations.get(Number(tr.dataset.number));
      tr.classList.toggle("hidden", !matches(filter, row.number, row.name));
    }
  } else {
    for (const li of $("sources").children) {
      const s = state.sources.get(Number(li.dataset.number));
      li.classList.toggle("hidden", !matches(filter, s.number, s.name));
    }
  }
}

// ---- picking and routing ----------------------------------------------------

function refreshPicked() {
  const row = state.destinations.get(state.pickedDest);
  for (const tr of document.querySelectorAll("#dests tr.picked")) tr.classList.remove("picked");
  for (const number of state.pickedDests) {
    const tr = $("dest-" + number);
    if (tr) tr.classList.add("picked");
  }
  for (const li of document.querySelectorAll("#sources li.picked, #sources li.on-air"))
    li.classList.remove("picked", "on-air");
  $("dest-picked").textContent = state.several
    ? (state.pickedDests.size ? state.pickedDests.size + " picked" : "\u2013")
    : row ? String(row.number).padStart(4, "0") + " " + row.name : "\u2013";
  $("tally-picked").textContent = row ? sourceLabel(shownTally(row)) : "\u2013";
  $("source-picked").textContent = state.pickedSource >= 0 ? sourceLabel(state.pickedSource) : "\u2013";
  if (row && !state.several) {
    $("dest-" + row.number).classList.add("picked");
    const onAir = $("source-" + shownTally(row));
    if (onAir) onAir.classList.add("on-air");
  }
  const picked = $("source-" + state.pickedSource);
  if (picked) picked.classList.add("picked");
  const control = key() !== "" && !state.lost;
  const locked = row ? row.locked : false;
  if (state.several) {
    const none = state.pickedDests.size === 0;
    $("take").disabled = !control || none || state.pickedSource < 0;
    $("park").disabled = !control || none;
    $("lock").disabled = true;
  } else {
    $("take").disabled = !control || !row || locked || state.pickedSource < 0;
    $("park").disabled = !control || !row || locked;
    $("lock").disabled = !control || !row;
  }
  $("several").disabled = state.lost;
  $("several").setAttribute("aria-pressed", state.several ? "true" : "false");
  $("salvo-take").disabled = !control;
  $("lock").textContent = locked ? "UNLOCK" : "LOCK";
  $("lock").classList.toggle("unlock", locked);
}

async function post(path, body) {
  try {
    const response = await fetch(path, {
      method: "POST",
      headers: Object.assign({ "Content-Type": "application/json" }, authHeaders()),
      body: JSON.stringify(body),
    });
    const answer = await response.json().catch(() => ({}));
    if (response.status === 202) {
      const what = answer.count ? answer.count + " routes" : answer.command;
      sayBriefly("Sent " + what + (answer.commandsEnabled ? "" : " (the driver inhibits commands now)"));
    } else if (response.status === 401) {
      say("The key was refused: nothing was changed.", true);
    } else {
      say("Refused: " + (answer.error || response.status), true);
    }
  } catch (e) {
    say("The driver cannot be reached: " + e.message, true);
  }
}

function take(source) {
  if (state.several) {
    const routes = [...state.pickedDests].sort((a, b) => a - b)
      .map((destination) => ({ source: source, destination: destination }));
    if (routes.length) post("/api/routes", routes);
    return;
  }
  if (!state.pickedDest) return;
  post("/api/route", { source: source, destination: state.pickedDest });
}

// "destination source" pairs, one a line; blanks or commas between them.
function takeList() {
  const routes = [];
  const lines = $("salvo-list").value.split("\n").map((l) => l.trim()).filter((l) => l);
  for (const [i, line] of lines.entries()) {
    const parts = line.split(/[\s,;]+/);
    if (parts.length !== 2 || !parts.every((p) => /^\d+$/.test(p))) {
      say("Line " + (i + 1) + " is no \"destination source\" pair: nothing was sent.", true);
      return;
    }
    routes.push({ destination: Number(parts[0]), source: Number(parts[1]) });
  }
  if (routes.length) post("/api/routes", routes);
}

function toggleLock() {
  const row = state.destinations.get(state.pickedDest);
  if (row) post("/api/lock", { destination: row.number, lock: !row.locked });
}

// ---- the event stream -------------------------------------------------------

function handleEvent(name, data) {
  const value = JSON.parse(data);
  if (name === "status") {
    const before = [state.virtualRouting, failedSlots().map((slot) => slot.slot).join()];
    showStatus(value);
    const after = [state.virtualRouting, failedSlots().map((slot) => slot.slot).join()];
    if (before[0] !== after[0] || before[1] !== after[1])
      for (const row of state.destinations.values()) fillRow(row);
  } else if (name === "sources") {
    showSources(value);
  } else if (name === "destinations") {
    showDestinations(value);
  } else if (name === "destination") {
    updateDestination(value);
  }
}

// One "event: x\ndata: y\n\n" block at a time; comments (":") keep the line alive.
function takeEvents(buffer) {
  let end;
  while ((end = buffer.indexOf("\n\n")) >= 0) {
    const block = buffer.slice(0, end);
    buffer = buffer.slice(end + 2);
    let name = "message", data = "";
    for (const line of block.split("\n")) {
      if (line.startsWith("event: ")) name = line.slice(7);
      else if (line.startsWith("data: ")) data += line.slice(6);
    }
    if (data) handleEvent(name, data);
  }
  return buffer;
}

// The page as it stands when the driver cannot be heard: greyed, nothing to click.
function setLost(lost) {
  state.lost = lost;
  document.body.classList.toggle("lost", lost);
  if (lost) {
    setBadge("link", "connection lost", false);
    say("The driver cannot be heard: what is shown may be old.", true);
  }
  refreshPicked();
}

// Nothing of the device is shown that a key no longer allows.
function clearData() {
  state.status = null;
  state.sources = new Map();
  state.pickedDests.clear();
  $("sources").replaceChildren();
  showDestinations([]);
  $("slots").tBodies[0].replaceChildren();
  $("counters").textContent = "";
  $("alarm").classList.add("hidden");
  for (const [id, text] of [["redundancy", "waiting for the driver"],
    ["nexus", "NEXUS: waiting for the driver"], ["commands", "commands: waiting for the driver"]])
    setBadge(id, text);
  for (const id of ["redundancy", "nexus", "commands"]) $(id).classList.add("waiting");
}

function watchSilence() {
  if (state.streamAbort && !state.lost && state.lastByteAt &&
      Date.now() - state.lastByteAt > silenceLimitMs) {
    state.silencedAbort = state.streamAbort;
    state.streamAbort.abort();
  }
}

function retryLater() {
  clearTimeout(state.retryTimer);
  state.retryTimer = setTimeout(connect, 2000);
}

async function connect() {
  clearTimeout(state.retryTimer);
  if (state.streamAbort) state.streamAbort.abort();
  const abort = new AbortController();
  state.streamAbort = abort;
  try {
    const response = await fetch("/api/events", { headers: authHeaders(), signal: abort.signal, cache: "no-store" });
    if (response.status === 401) {
      setLost(false);
      clearData();
      setBadge("link", "key needed", false);
      say(key() ? "The key was refused." : "Enter the key to see the device.", true);
      $("key").focus();
      return;
    }
    if (!response.ok || !response.body) throw new Error("HTTP " + response.status);
    setLost(false);
    setBadge("link", "live", true);
    state.lastByteAt = Date.now();
    if (!key()) say("Viewing without the key: enter it to route.");
    else say("");
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      state.lastByteAt = Date.now();
      buffer = takeEvents(buffer + decoder.decode(value, { stream: true }));
    }
    throw new Error("the stream ended");
  } catch (e) {
    if (abort.signal.aborted && state.silencedAbort !== abort) return;  // replaced by a new one
    state.lastByteAt = 0;
    setLost(true);
    retryLater();
  }
}

// ---- wiring -----------------------------------------------------------------

function start() {
  $("dests").tBodies[0].addEventListener("click", (e) => {
    const tr = e.target.closest("tr");
    if (!tr || state.lost) return;
    const number = Number(tr.dataset.number);
    if (state.several) {
      if (!state.pickedDests.delete(number)) state.pickedDests.add(number);
    } else {
      state.pickedDest = number;
    }
    refreshPicked();
  });
  $("several").addEventListener("click", () => {
    state.several = !state.several;
    state.pickedDests.clear();
    refreshPicked();
  });
  $("salvo-take").addEventListener("click", takeList);
  $("sources").addEventListener("click", (e) => {
    const li = e.target.closest("li");
    if (!li || state.lost) return;
    state.pickedSource = Number(li.dataset.number);
    refreshPicked();
  });
  $("take").addEventListener("click", () => take(state.pickedSource));
  $("park").addEventListener("click", () => take(0));
  $("lock").addEventListener("click", toggleLock);
  $("dest-filter").addEventListener("input", () => filterList("dest-filter"));
  $("source-filter").addEventListener("input", () => filterList("source-filter"));
  $("keyform").addEventListener("submit", (e) => {
    e.preventDefault();
    const k = $("key").value.trim();
    $("key").value = "";
    if (k) sessionStorage.setItem(keyName, k);
    refreshPicked();
    connect();
  });
  $("forget").addEventListener("click", () => {
    sessionStorage.removeItem(keyName);
    clearData();
    say("The key is forgotten.");
    refreshPicked();
    connect();
  });
  setInterval(watchSilence, 5000);
  refreshPicked();
  connect();
}

start();
