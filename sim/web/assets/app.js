// The web view's page: the board's state from the server-sent events at /events, drawn at the
// browser's frame rate; buttons, keys, typing and the run controls posted to /api/*.
"use strict";

const $ = (id) => document.getElementById(id);
const kPlotSeconds = 10; // virtual seconds the plots cover
const kTapMs = 300;      // a mouse button held longer than this holds the board's button

// ---- Talking to vboard. Requests go one at a time, in order (a press before its release, typed
// characters as typed); characters typed while one is on its way go together in the next.

const outbox = [];
let sending = false;

function post(path, body) {
  const last = outbox[outbox.length - 1];
  if (path === "/api/console" && last && last.path === path && last.body.text.length + body.text.length <= 256) {
    last.body.text += body.text;
  } else {
    outbox.push({ path, body: body || {} });
  }
  if (!sending) send();
}

async function send() {
  sending = true;
  while (outbox.length) {
    const { path, body } = outbox.shift();
    try {
      await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    } catch (e) {
      // vboard has gone; the event stream says so.
    }
  }
  sending = false;
}

// ---- What the page holds between updates.

let state = null;
const samples = { watch: [], period: [] }; // [t, ...] in virtual seconds
let dirty = false, consoleDirty = true;

// ---- The console, as a terminal shows it: lines, a cursor column, CR, LF and backspace;
// escape sequences are left out.

const term = { lines: [""], col: 0, esc: 0 };
const kTermLines = 500;

function termByte(c) {
  const t = term;
  if (t.esc === 1) { t.esc = c === 0x5b ? 2 : 0; return; }        // ESC [ starts a sequence
  if (t.esc === 2) { if (c >= 0x40 && c <= 0x7e) t.esc = 0; return; } // its final byte ends it
  let line = t.lines[t.lines.length - 1];
  if (c === 0x1b) { t.esc = 1; }
  else if (c === 0x0a) {
    t.lines.push(""); t.col = 0;
    if (t.lines.length > kTermLines) t.lines.shift();
  } else if (c === 0x0d) { t.col = 0; }
  else if (c === 0x08) { if (t.col > 0) t.col--; }
  else if (c === 0x09) { const n = 8 - (t.col % 8); for (let i = 0; i < n; i++) termByte(0x20); }
  else if (c >= 0x20 && c < 0x7f) {
    const ch = String.fromCharCode(c);
    if (t.col < line.length) line = line.slice(0, t.col) + ch + line.slice(t.col + 1);
    else line = line + " ".repeat(t.col - line.length) + ch;
    t.lines[t.lines.length - 1] = line;
    t.col++;
  }
}

function drawConsole() {
  const el = $("console");
  const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
  const last = term.lines[term.lines.length - 1];
  const before = term.lines.slice(0, -1).join("\n") + (term.lines.length > 1 ? "\n" : "");
  const under = last.charAt(term.col) || " ";
  el.textContent = "";
  el.append(before + last.slice(0, term.col));
  const cur = document.createElement("span");
  cur.className = "cursor";
  cur.textContent = under;
  el.append(cur, last.slice(term.col + 1));
  if (atEnd) el.scrollTop = el.scrollHeight;
}

// ---- Colours: an LED's channel value is the fraction of time it is lit; the screen shows that
// light through its gamma, so that dim levels stay visible as they are on the strip.

function hexToRgb(h) { return [0, 2, 4].map((i) => parseInt(h.substr(i, 2), 16)); }
function emitted(v) { return Math.round(255 * Math.pow(v / 255, 1 / 2.2)); }

function lightLed(el, rgb) {
  const [r, g, b] = rgb.map(emitted);
  const peak = Math.max(r, g, b) / 255;
  if (peak === 0) {
    el.style.background = "";
    el.style.boxShadow = "";
    return;
  }
  const c = `rgb(${r},${g},${b})`;
  el.style.background = c;
  el.style.boxShadow = `0 0 ${4 + 14 * peak}px ${2 + 8 * peak}px rgba(${r},${g},${b},${0.25 + 0.5 * peak})`;
}

// ---- The strip and the readouts.

const stripLeds = [];
for (let i = 0; i < 15; i++) {
  const d = document.createElement("div");
  d.className = "led";
  d.dataset.index = i;
  d.title = "#000000";
  $("strip").append(d);
  stripLeds.push(d);
}

function drawState() {
  const s = state;
  $("core").textContent = s.core;
  $("part").textContent = s.part;
  $("vtime").textContent = (s.time_ns / 1e9).toFixed(3);
  $("speed").textContent = s.mode === "pause" ? "paused" : s.speed.toFixed(s.speed < 10 ? 2 : 1) + "×";
  for (const m of ["pause", "realtime", "fast"]) $(m).classList.toggle("active", s.mode === m);

  s.frame.leds.forEach((h, i) => {
    const el = stripLeds[i];
    if (el.title !== "#" + h) {
      el.title = "#" + h;
      lightLed(el, hexToRgb(h));
    }
  });
  $("frame-number").textContent = s.frame.number;
  $("frame-time").textContent = s.frame.number ? (s.frame.time_ns / 1e9).toFixed(9) : "–";
  $("frames").textContent = s.frames;
  $("fps").textContent = s.fps.toFixed(1);
  $("violations").textContent = s.violations;

  const led = $("board-led");
  led.title = "#" + s.board_led.rgb;
  lightLed(led, hexToRgb(s.board_led.rgb));
  ["r", "g", "b"].forEach((c, i) => {
    const pct = 100 * s.board_led.duty[i];
    $("duty-" + c).style.width = pct + "%";
    $("duty-" + c + "-text").textContent = pct.toFixed(1) + " %";
  });
  for (const side of ["left", "right"]) {
    const el = $("button-" + side);
    el.classList.toggle("pressed", s.buttons[side].pressed);
    el.classList.toggle("held", s.buttons[side].held);
  }
  $("brightness").textContent = s.brightness === null ? "–" : s.brightness;
  const text = s.fault ? "the firmware stopped: " + s.fault : notice;
  $("fault").hidden = !text;
  $("fault").textContent = text;
}

// What the run refused the page last (a snapshot, a restore), shown until the next request.
let notice = "";
function tell(text) {
  notice = text;
  dirty = true;
}

// ---- Plots over the last seconds of virtual time.

function plot(canvas, data, series, lo, hi, t1, colours, step) {
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height, pad = 4, left = 30;
  ctx.clearRect(0, 0, w, h);
  ctx.font = "10px sans-serif";
  ctx.fillStyle = "#7d8793";
  ctx.strokeStyle = "#222831";
  ctx.lineWidth = 1;
  for (let k = 0; k <= 4; k++) {
    const v = lo + ((hi - lo) * k) / 4;
    const y = h - pad - ((h - 2 * pad) * k) / 4;
    ctx.beginPath(); ctx.moveTo(left, y + 0.5); ctx.lineTo(w, y + 0.5); ctx.stroke();
    ctx.fillText(Number.isInteger(v) ? v : v.toFixed(2), 2, y + 3);
  }
  const t0 = t1 - kPlotSeconds;
  const x = (t) => left + ((w - left) * (t - t0)) / kPlotSeconds;
  const y = (v) => h - pad - ((h - 2 * pad) * (Math.min(Math.max(v, lo), hi) - lo)) / (hi - lo);
  series.forEach((get, k) => {
    ctx.strokeStyle = colours[k];
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    let first = true, prev = null;
    for (const p of data) {
      const v = get(p);
      if (v === null || p[0] < t0) continue;
      if (first) { ctx.moveTo(x(p[0]), y(v)); first = false; }
      else {
        if (step) ctx.lineTo(x(p[0]), y(prev));
        ctx.lineTo(x(p[0]), y(v));
      }
      prev = v;
    }
    ctx.stroke();
  });
}

function drawPlots() {
  const t1 = state.time_ns / 1e9;
  plot($("plot-brightness"), samples.watch, [(p) => p[1]], 0, 100, t1, ["#ffd34f"], true);
  plot($("plot-duty"), samples.watch, [(p) => p[2], (p) => p[3], (p) => p[4]], 0, 1, t1,
       ["#ff5a5a", "#4cd964", "#5a8cff"]);
  let hi = 10;
  for (const p of samples.period) if (p[0] >= t1 - kPlotSeconds) hi = Math.max(hi, Math.ceil(p[1] / 10) * 10);
  plot($("plot-period"), samples.period, [(p) => p[1]], 0, hi, t1, ["#4fb3ff"], true);
}

// ---- The data line of the last frame: the whole frame above, its first LED's 24 bits below.

function drawWave() {
  const canvas = $("wave");
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  const edges = state.frame.edges_ns;
  if (edges.length < 2) { $("wave-info").textContent = "no frame yet"; return; }
  const end = edges[edges.length - 1];
  $("wave-info").textContent = `${edges.length} edges, ${(end / 1000).toFixed(1)} µs, first LED enlarged below`;
  const row = (top, height, from, to, labels) => {
    const x = (t) => 40 + ((w - 50) * (t - from)) / (to - from);
    ctx.strokeStyle = "#4cd964";
    ctx.lineWidth = 1.2;
    ctx.beginPath();
    let level = 0, lastX = x(from);
    ctx.moveTo(lastX, top + height);
    for (let i = 0; i < edges.length && edges[i] <= to; i++) {
      const t = edges[i];
      if (t < from) { level = 1 - level; continue; }
      const ex = x(t);
      ctx.lineTo(ex, level ? top : top + height);
      level = 1 - level;
      ctx.lineTo(ex, level ? top : top + height);
      if (labels && level === 0 && i >= 1) {
        // A falling edge: the bit is a 1 if it stayed high longer than half the bit period.
        const high = t - edges[i - 1], period = i + 1 < edges.length ? edges[i + 1] - edges[i - 1] : 2 * high;
        ctx.fillStyle = "#7d8793";
        ctx.fillText(high * 2 > period ? "1" : "0", x(edges[i - 1]) + 2, top - 3);
      }
    }
    ctx.lineTo(x(to), level ? top : top + height);
    ctx.stroke();
    ctx.fillStyle = "#7d8793";
    ctx.fillText(`${(from / 1000).toFixed(1)} µs`, 0, top + height);
    ctx.fillText(`${(to / 1000).toFixed(1)} µs`, w - 52, top + height + 12);
  };
  ctx.font = "10px sans-serif";
  row(8, 40, 0, end, false);
  const firstLed = edges.length > 48 ? edges[48] : end; // 24 bits: 48 edges
  row(86, 40, 0, firstLed, true);
}

// ---- Updates.

// The run the page shows: another run put in place of it (a restore) starts the console and the
// plots afresh, with the new run's console history as the first bytes.
let run = null;

function onUpdate(msg) {
  if (run !== null && msg.state.run !== run) {
    term.lines = [""]; term.col = 0; term.esc = 0;
    samples.watch = []; samples.period = [];
    consoleDirty = true;
  }
  run = msg.state.run;
  state = msg.state;
  for (let i = 0; i < msg.console.length; i++) termByte(msg.console.charCodeAt(i));
  for (const s of msg.samples) {
    if (s[0] === "w") samples.watch.push(s.slice(1));
    else if (s[0] === "f") samples.period.push(s.slice(1));
  }
  const t0 = state.time_ns / 1e9 - kPlotSeconds - 1;
  for (const k of ["watch", "period"]) {
    const a = samples[k];
    let n = 0;
    while (n < a.length && a[n][0] < t0) n++;
    if (n) a.splice(0, n);
  }
  if (msg.console.length) consoleDirty = true;
  dirty = true;
}

function frame() {
  if (dirty && state) {
    dirty = false;
    drawState();
    drawPlots();
    drawWave();
  }
  if (consoleDirty) { consoleDirty = false; drawConsole(); }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);

// The browser reconnects a stream that broke by itself; one the server refused (503: it serves as
// many streams as it can already) it gives up, and the page tries again later, waiting twice as
// long each time up to half a minute.
let backoff = 1000;
function connect() {
  const events = new EventSource("/events");
  events.onopen = () => { backoff = 1000; $("link").textContent = "live"; $("link").className = "readout live"; };
  events.onerror = () => {
    $("link").className = "readout lost";
    if (events.readyState !== EventSource.CLOSED) {
      $("link").textContent = "connection lost, retrying…";
      return;
    }
    $("link").textContent = "refused by the server, retrying in " + Math.round(backoff / 1000) + " s";
    setTimeout(connect, backoff);
    backoff = Math.min(backoff * 2, 30000);
  };
  events.onmessage = (e) => onUpdate(JSON.parse(e.data));
}
connect();

// ---- Controls.

for (const m of ["pause", "realtime", "fast"]) $(m).addEventListener("click", () => post("/api/run", { mode: m }));
$("reset").addEventListener("click", () => post("/api/reset"));
// A snapshot of the run, downloaded as a file; an error the run gives is shown where a fault is.
$("save").addEventListener("click", async () => {
  tell("");
  const res = await fetch("/api/snapshot", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  if (!res.ok) {
    const why = await res.json().catch(() => ({}));
    tell("snapshot: " + (why.error || res.status));
    return;
  }
  const a = document.createElement("a");
  a.href = URL.createObjectURL(await res.blob());
  a.download = "vboard.snap";
  a.click();
  URL.revokeObjectURL(a.href);
});

// A snapshot file read and sent back: the run goes on from it, and the page follows (the stream
// starts its console and plots afresh). A refusal says why where a fault is.
$("restore").addEventListener("click", () => $("restore-file").click());
$("restore-file").addEventListener("change", async (e) => {
  const file = e.target.files[0];
  e.target.value = "";
  if (!file) return;
  const res = await fetch("/api/restore", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ snapshot: await file.text() }),
  });
  const why = await res.json().catch(() => ({}));
  tell(res.ok ? "" : "restore: " + (why.error || res.status));
});

// A click presses the board's button for a moment; holding the mouse down longer holds it until
// the mouse is let go.
for (const side of ["left", "right"]) {
  const el = $("button-" + side);
  let timer = null, holding = false;
  el.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    holding = false;
    timer = setTimeout(() => { timer = null; holding = true; post("/api/button", { button: side, action: "press" }); }, kTapMs);
  });
  const up = () => {
    if (timer) { clearTimeout(timer); timer = null; post("/api/button", { button: side, action: "tap" }); }
    else if (holding) { holding = false; post("/api/button", { button: side, action: "release" }); }
  };
  el.addEventListener("mouseup", up);
  el.addEventListener("mouseleave", () => { if (holding) up(); });
}

// Keys as in the terminal view: Left / Right tap the buttons, Down / Up (or Shift with Left /
// Right) hold them down and let them go; in the console every other key is typed.
const kSpecial = { Enter: "\r", Backspace: "\b", Tab: "\t", Escape: "\x1b" };
document.addEventListener("keydown", (e) => {
  if (e.ctrlKey && (e.key === "v" || e.key === "c")) return; // paste and copy stay the browser's
  const hold = { ArrowDown: "left", ArrowUp: "right" }[e.key] ||
    (e.shiftKey && { ArrowLeft: "left", ArrowRight: "right" }[e.key]);
  const tap = !e.shiftKey && { ArrowLeft: "left", ArrowRight: "right" }[e.key];
  if (hold) { post("/api/button", { button: hold, action: "toggle" }); e.preventDefault(); return; }
  if (tap) { post("/api/button", { button: tap, action: "tap" }); e.preventDefault(); return; }
  if (document.activeElement !== $("console")) return;
  let text = kSpecial[e.key];
  if (!text && e.key.length === 1) {
    text = e.ctrlKey ? String.fromCharCode(e.key.toUpperCase().charCodeAt(0) & 0x1f) : e.key;
  }
  if (text) { post("/api/console", { text }); e.preventDefault(); }
});
$("console").addEventListener("paste", (e) => {
  const text = e.clipboardData.getData("text").replace(/\r?\n/g, "\r");
  for (let i = 0; i < text.length; i += 256) post("/api/console", { text: text.slice(i, i + 256) });
  e.preventDefault();
});

// Analog inputs: one setting a submit, as vboard --analog takes it.
document.getElementById("analog-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const setting = document.getElementById("analog").value.trim();
  const shown = document.getElementById("analog-error");
  const r = await fetch("/api/analog", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ setting }) });
  shown.textContent = r.ok ? "set" : (await r.text());
});
