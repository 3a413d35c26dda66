// quorl-bridge's page: the stream table, live plots, the log and raw
// packets, over the Foxglove WebSocket protocol on the port that served the
// page. It subscribes to what a view shows and to what is plotted, and
// unsubscribes from the rest.
//
// State that a link should carry (the view, the plots, the time window) is
// in the fragment: #view=plots&w=60&p=TOPIC:FIELD,TOPIC:FIELD;TOPIC:FIELD
// (components percent-encoded; ';' between plots, ',' between series).
//
// window.quorlPage exposes what the page holds (rates, plotted samples,
// frame intervals) for tests and benchmarks to read, never to change.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import "./style.css";

const kWindows = [10, 30, 60, 120, 300, 600];
const kSeriesCapacity = 1 << 17;  // samples held per plotted series
const kRateWindowUs = 2e6;        // rates are over the newest 2 s of a stream
const kLostWindowUs = 10e6;       // lost/s over the newest 10 s
const kLogLines = 5000;
const kArrayFields = 16;          // plottable elements of an array field
const kMaxPointsPerSeries = 4000; // beyond: min/max per bucket
const kColors = ["#8ecae6", "#ffb703", "#06d6a0", "#ef476f", "#b392f0", "#f78c6b", "#4cc9f0",
                 "#c3e88d", "#ff5ea0", "#e9c46a"];

const $ = (id) => document.getElementById(id);
const decoder = new TextDecoder();

// ---------------------------------------------------------------- state

const channels = new Map();  // channel id -> Channel
const bySubscription = new Map();  // subscription id -> Channel
let nextSubscription = 1;
let socket = null;
let serverInfo = null;
let connection = "connecting";
let sourceDown = "";
let robotUs = 0;        // newest robot time (µs since the epoch, on UTC)
let robotSeenAt = 0;    // performance.now() when it came
let view = "streams";
let windowS = 60;
let paused = false;
let pausedAtUs = 0;
let backS = 0;
let plots = [];         // [{series: [Series], el, chart, key}]
let currentPlot = 0;
let sortKey = "topic";
let sortUp = true;
const logLines = [];    // {us, name, message, el}
let logStick = true;
const frameIntervals = [];
let lastFrame = 0;

// A stream's channel as the page knows it: from its advertisement (the
// JSON Schema says the encoding, the fields and their units) and from the
// messages it has received.
class Channel {
  constructor(c) {
    this.id = c.id;
    this.topic = c.topic;
    this.schemaName = c.schemaName;
    let schema = {};
    try { schema = JSON.parse(c.schema); } catch { schema = {}; }
    this.fields = [];  // numeric fields: {name, unit}
    this.layout = "";
    if (c.schemaName === "foxglove.Log") {
      this.kind = "text";
    } else if (c.schemaName === "quorl.Bytes") {
      this.kind = "raw";
    } else if (schema.additionalProperties === false && schema.properties) {
      this.kind = "struct";
      const parts = [];
      for (const [name, p] of Object.entries(schema.properties)) {
        if (name === "_bytes") continue;
        // "f32, m/s; null when not finite" or "u8[4]" or "char[8]".
        const d = String(p.description ?? "").replace(/; null when not finite$/, "");
        const comma = d.indexOf(", ");
        const type = comma < 0 ? d : d.slice(0, comma);
        const unit = comma < 0 ? "" : d.slice(comma + 2);
        parts.push({ name, type, unit });
        if (p.type === "integer" || p.type === "number") {
          this.fields.push({ name, unit });
        } else if (p.type === "array" && p.items &&
                   (p.items.type === "integer" || p.items.type === "number")) {
          // A long array (a frame's bytes) offers its first elements only.
          const n = Math.min(p.maxItems ?? 0, kArrayFields);
          for (let i = 0; i < n; ++i) this.fields.push({ name: `${name}[${i}]`, unit });
        }
      }
      this.layoutParts = parts;
      this.layout = parts.map((f) => `${f.type} ${f.name}${f.unit ? ` (${f.unit})` : ""}`).join("; ");
    } else {
      this.kind = "json";
    }
    // The producer, from the channel's metadata: program and pid, string
    // values, either may be missing; anything else there is ignored.
    const meta = c.metadata && typeof c.metadata === "object" ? c.metadata : {};
    this.program = typeof meta.program === "string" ? meta.program : "";
    this.pid = typeof meta.pid === "string" && /^[1-9]\d*$/.test(meta.pid) ? meta.pid : "";
    this.producer = this.program && this.pid ? `${this.program} (${this.pid})`
      : this.program || (this.pid ? `pid ${this.pid}` : "");
    this.subscription = 0;
    this.count = 0;
    this.recent = [];      // [µs, bytes] of the newest messages, for the rates
    this.firstUs = 0;      // the first message since it was subscribed
    this.lost = 0;
    this.losses = [];      // [robot µs, count]
    this.last = "";
    this.lastJson = null;
    this.lastUs = 0;
    this.jsonFields = new Set();  // json streams: numeric leaves seen
  }

  encoding() { return this.kind; }
}

// A plotted field's samples, oldest first, in a ring.
class Series {
  constructor(topic, field) {
    this.topic = topic;
    this.field = field;
    this.path = parsePath(field);
    this.t = new Float64Array(kSeriesCapacity);  // µs
    this.v = new Float64Array(kSeriesCapacity);
    this.start = 0;
    this.size = 0;
  }

  push(us, value) {
    const i = (this.start + this.size) % kSeriesCapacity;
    this.t[i] = us;
    this.v[i] = value;
    if (this.size < kSeriesCapacity) ++this.size;
    else this.start = (this.start + 1) % kSeriesCapacity;
  }

  at(i) { return (this.start + i) % kSeriesCapacity; }

  // The first index (0..size) whose time is at or after us.
  lowerBound(us) {
    let lo = 0, hi = this.size;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.t[this.at(mid)] < us) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  oldestUs() { return this.size ? this.t[this.at(0)] : 0; }
  newestUs() { return this.size ? this.t[this.at(this.size - 1)] : 0; }
}

// "a.b[2]" -> ["a", "b", 2]
function parsePath(field) {
  const out = [];
  for (const m of field.matchAll(/([^.[\]]+)|\[(\d+)\]/g)) out.push(m[2] !== undefined ? Number(m[2]) : m[1]);
  return out;
}

function valueAt(obj, path) {
  let v = obj;
  for (const k of path) {
    if (v === null || typeof v !== "object") return undefined;
    v = v[k];
  }
  return v;
}

// Numeric leaves of a json stream's object, as field paths (a few levels).
function numericLeaves(obj, prefix, out, depth) {
  if (depth > 3 || out.size > 64) return;
  for (const [k, v] of Object.entries(obj)) {
    const name = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "number") out.add(name);
    else if (v && typeof v === "object" && !Array.isArray(v)) numericLeaves(v, name, out, depth + 1);
  }
}

// ---------------------------------------------------------------- URL

function readHash() {
  const params = new URLSearchParams(location.hash.slice(1));
  const v = params.get("view");
  if (["streams", "plots", "log", "raw"].includes(v)) view = v;
  const w = Number(params.get("w"));
  if (kWindows.includes(w)) windowS = w;
  const p = params.get("p");
  for (const plot of plots) plot.chart?.destroy();
  plots = [];
  if (p) {
    for (const plotText of p.split(";")) {
      const series = [];
      for (const s of plotText.split(",")) {
        const colon = s.indexOf(":");
        if (colon <= 0) continue;
        try {
          series.push(new Series(decodeURIComponent(s.slice(0, colon)),
                                 decodeURIComponent(s.slice(colon + 1))));
        } catch { /* a broken link's part: left out */ }
      }
      if (series.length) plots.push(newPlot(series));
    }
  }
  currentPlot = Math.max(0, plots.length - 1);
}

function writeHash() {
  const parts = [`view=${view}`, `w=${windowS}`];
  const p = plots.filter((x) => x.series.length)
    .map((x) => x.series.map((s) => `${encodeURIComponent(s.topic)}:${encodeURIComponent(s.field)}`).join(","))
    .join(";");
  if (p) parts.push(`p=${p}`);
  history.replaceState(null, "", `#${parts.join("&")}`);
}

// ---------------------------------------------------------------- connection

function connect() {
  connection = "connecting";
  const url = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/`;
  const ws = new WebSocket(url, ["foxglove.websocket.v1"]);
  ws.binaryType = "arraybuffer";
  socket = ws;
  ws.onopen = () => { connection = "connected"; };
  ws.onclose = () => {
    if (socket !== ws) return;
    connection = "down";
    socket = null;
    channels.clear();
    bySubscription.clear();
    setTimeout(connect, 1000);
  };
  ws.onerror = () => {};  // onclose follows and says it
  ws.onmessage = (e) => {
    if (typeof e.data === "string") onText(e.data);
    else onBinary(e.data);
  };
}

function send(op) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(op));
}

function onText(text) {
  let m;
  try { m = JSON.parse(text); } catch { return; }
  switch (m.op) {
    case "serverInfo":
      serverInfo = m;
      break;
    case "advertise":
      for (const c of m.channels ?? []) {
        const old = channels.get(c.id);
        if (old?.subscription) bySubscription.delete(old.subscription);
        channels.set(c.id, new Channel(c));
      }
      updateSubscriptions();
      if (plots.length) layoutPlots();  // the units of plotted fields may be known now
      break;
    case "unadvertise":
      for (const id of m.channelIds ?? []) {
        const c = channels.get(id);
        if (c?.subscription) bySubscription.delete(c.subscription);
        channels.delete(id);
      }
      break;
    case "status":
      onStatus(m);
      break;
    case "removeStatus":
      if ((m.statusIds ?? []).includes("source")) sourceDown = "";
      break;
  }
}

const kLossLine = /^(.*): (\d+) messages lost before they reached the bridge \((\d+) in all\)$/;

function onStatus(m) {
  const loss = kLossLine.exec(m.message ?? "");
  if (loss) {
    for (const c of channels.values()) {
      if (c.topic !== loss[1]) continue;
      c.lost = Math.max(c.lost, Number(loss[3]));
      c.losses.push([robotUs || c.lastUs, Number(loss[2])]);
      if (c.losses.length > 1000) c.losses.shift();
    }
    return;
  }
  if (m.id === "source") {
    sourceDown = m.level >= 2 ? m.message : "";
    return;
  }
  showStatus(m.message ?? "");
}

let statusTimer = 0;
function showStatus(text) {
  const el = $("status");
  el.textContent = text;
  el.hidden = false;
  clearTimeout(statusTimer);
  statusTimer = setTimeout(() => { el.hidden = true; }, 8000);
}

function onBinary(buffer) {
  if (buffer.byteLength < 1) return;
  const view8 = new DataView(buffer);
  const op = view8.getUint8(0);
  if (op === 2 && buffer.byteLength >= 9) {
    robotUs = Number(view8.getBigUint64(1, true) / 1000n);
    robotSeenAt = performance.now();
    return;
  }
  if (op !== 1 || buffer.byteLength < 13) return;
  const c = bySubscription.get(view8.getUint32(1, true));
  if (!c) return;
  const us = Number(view8.getBigUint64(5, true) / 1000n);
  const text = decoder.decode(new Uint8Array(buffer, 13));
  let json;
  try { json = JSON.parse(text); } catch { return; }
  onMessage(c, us, json, text);
}

function payloadBytes(c, json, text) {
  if (c.kind === "raw") return Number(json.size) || 0;
  if (c.kind === "text") return typeof json.message === "string" ? json.message.length : 0;
  return text.length;
}

function onMessage(c, us, json, text) {
  ++c.count;
  if (!c.firstUs) c.firstUs = us;
  c.recent.push([us, payloadBytes(c, json, text)]);
  if (c.recent.length > 4096 && c.recent[0][0] < us - kRateWindowUs) {
    let drop = 0;
    while (drop < c.recent.length && c.recent[drop][0] <= us - kRateWindowUs) ++drop;
    c.recent.splice(0, drop);
  }
  c.last = text;
  c.lastJson = json;
  c.lastUs = us;
  if (c.kind === "json" && c.jsonFields.size < 64 && json && typeof json === "object") {
    numericLeaves(json, "", c.jsonFields, 0);
  }
  if (c.kind === "text") addLogLine(us, json);
  for (const plot of plots) {
    for (const s of plot.series) {
      if (s.topic !== c.topic) continue;
      const v = valueAt(json, s.path);
      s.push(us, typeof v === "number" ? v : NaN);
      plot.dirty = true;
    }
  }
}

// What the page wants of a channel now: what its view shows, the log's
// lines (kept whatever the view), and whatever is plotted.
function wanted(c) {
  if (view === "streams" || c.kind === "text") return true;
  if (view === "raw" && c.kind === "raw") return true;
  return plots.some((p) => p.series.some((s) => s.topic === c.topic));
}

function updateSubscriptions() {
  const subscribe = [], unsubscribe = [];
  for (const c of channels.values()) {
    const want = wanted(c);
    if (want && !c.subscription) {
      c.subscription = nextSubscription++;
      c.firstUs = 0;
      c.recent = [];
      bySubscription.set(c.subscription, c);
      subscribe.push({ id: c.subscription, channelId: c.id });
    } else if (!want && c.subscription) {
      unsubscribe.push(c.subscription);
      bySubscription.delete(c.subscription);
      c.subscription = 0;
    }
  }
  if (subscribe.length) send({ op: "subscribe", subscriptions: subscribe });
  if (unsubscribe.length) send({ op: "unsubscribe", subscriptionIds: unsubscribe });
}

// ---------------------------------------------------------------- figures

// Messages per second and payload bytes per second over the newest
// kRateWindowUs of the stream (less while it has been subscribed for less).
function rateOf(c) {
  if (!c.subscription || c.recent.length < 2) return null;
  const toUs = c.lastUs;
  const fromUs = Math.max(toUs - kRateWindowUs, c.firstUs);
  const spanUs = toUs - fromUs;
  if (spanUs <= 0) return null;
  let n = 0, bytes = 0;
  for (let i = c.recent.length - 1; i >= 0 && c.recent[i][0] > fromUs; --i) {
    ++n;
    bytes += c.recent[i][1];
  }
  return { rate: n / (spanUs / 1e6), bytesPerSec: bytes / (spanUs / 1e6), fromUs, toUs, n };
}

function lostPerSec(c) {
  const now = robotUs || c.lastUs;
  let n = 0;
  for (let i = c.losses.length - 1; i >= 0 && c.losses[i][0] > now - kLostWindowUs; --i) n += c.losses[i][1];
  return n / (kLostWindowUs / 1e6);
}

function utcText(us) {
  if (!us) return "–";
  const d = new Date(Math.floor(us / 1000));
  return `${d.toISOString().slice(0, 19).replace("T", " ")}.${String(Math.floor(us % 1e6)).padStart(6, "0").slice(0, 3)}`;
}

function fmt(x, digits = 1) {
  if (x === null || x === undefined) return "…";
  if (x >= 1e6) return `${(x / 1e6).toFixed(2)} M`;
  if (x >= 1e4) return `${(x / 1e3).toFixed(1)} k`;
  return x.toFixed(digits);
}

function shortValue(c) {
  if (!c.lastJson) return "";
  if (c.kind === "text") return String(c.lastJson.message ?? "");
  if (c.kind === "raw") return `${c.lastJson.size} bytes`;
  return c.last.length > 160 ? `${c.last.slice(0, 160)}…` : c.last;
}

// ---------------------------------------------------------------- header

function drawHeader() {
  const meta = serverInfo?.metadata ?? {};
  if (meta.nats) {
    $("source-label").textContent = "fleet";
    const robots = new Set([...channels.values()].map((c) => c.topic.split("/")[0]));
    $("source").textContent = `${meta.nats} · ${robots.size} robot${robots.size === 1 ? "" : "s"}: ${[...robots].sort().join(", ")}`;
  } else {
    $("source-label").textContent = "daemon";
    $("source").textContent = meta.daemon ?? "–";
  }
  const robotNow = robotUs ? robotUs + (paused ? 0 : (performance.now() - robotSeenAt) * 1000) : 0;
  $("robot-clock").textContent = utcText(robotUs ? Math.round(robotNow) : 0);
  $("utc-clock").textContent = utcText(Date.now() * 1000);
  const el = $("connection");
  let text = connection, cls = connection;
  if (connection === "connected" && sourceDown) { text = "daemon lost"; cls = "down"; }
  el.textContent = text;
  el.title = sourceDown;
  el.className = `state-${cls}`;
}

// ---------------------------------------------------------------- streams

function isPlotted(topic, field) {
  return plots.some((p) => p.series.some((s) => s.topic === topic && s.field === field));
}

function streamRows() {
  return [...channels.values()].map((c) => {
    const r = rateOf(c);
    return { c, topic: c.topic, encoding: c.kind, layout: c.layout, producer: c.producer,
             rate: r?.rate ?? -1, bytesPerSec: r?.bytesPerSec ?? -1, lost: c.lost,
             lostPerSec: lostPerSec(c), last: shortValue(c), r };
  });
}

function drawStreams() {
  const filter = $("stream-filter").value.trim().toLowerCase();
  let rows = streamRows().filter((r) => !filter || r.topic.toLowerCase().includes(filter) ||
                                        r.encoding.includes(filter) || r.layout.toLowerCase().includes(filter) ||
                                        r.producer.toLowerCase().includes(filter));
  rows.sort((a, b) => {
    const x = a[sortKey], y = b[sortKey];
    const d = typeof x === "number" ? x - y : String(x).localeCompare(String(y));
    return sortUp ? d : -d;
  });
  for (const th of document.querySelectorAll("#streams th")) {
    th.classList.toggle("sorted", th.dataset.key === sortKey);
    th.classList.toggle("up", th.dataset.key === sortKey && sortUp);
  }
  const body = document.querySelector("#streams tbody");
  // Rows and cells are updated in place, each cell only when its text
  // changed: a field being clicked is never replaced under the pointer.
  const keep = new Set();
  let at = body.firstElementChild;
  for (const r of rows) {
    const c = r.c;
    let layout = "";
    if (c.kind === "struct") {
      layout = c.layoutParts.map((f) => {
        const numeric = c.fields.some((x) => x.name === f.name || x.name.startsWith(`${f.name}[`));
        const label = `<span class="unit">${esc(f.type)}</span> ${esc(f.name)}${f.unit ? ` <span class="unit">${esc(f.unit)}</span>` : ""}`;
        if (!numeric) return `<span>${label}</span>`;
        const field = c.fields.find((x) => x.name === f.name)?.name ?? `${f.name}[0]`;
        return `<span class="field${isPlotted(c.topic, field) ? " plotted" : ""}" data-topic="${esc(c.topic)}" data-field="${esc(field)}">${label}</span>`;
      }).join(" ");
    } else if (c.kind === "json") {
      layout = [...c.jsonFields].map((f) =>
        `<span class="field${isPlotted(c.topic, f) ? " plotted" : ""}" data-topic="${esc(c.topic)}" data-field="${esc(f)}">${esc(f)}</span>`).join(" ");
    }
    const cells = [
      ["", esc(c.topic)], ["", c.kind], ["", layout],
      c.producer ? ["producer", esc(c.producer), c.producer]
        : ["unit", "–", "the daemon does not name this stream's producer"],
      ["num", r.r ? fmt(r.rate) : "…"], ["num", r.r ? fmt(r.bytesPerSec, 0) : "…"],
      [`num${c.lost ? " lost" : ""}`, String(c.lost)], [`num${r.lostPerSec ? " lost" : ""}`, fmt(r.lostPerSec)],
      ["last", esc(r.last), r.last],
    ];
    let tr = rowEls.get(c.topic);
    if (!tr) {
      tr = document.createElement("tr");
      tr.dataset.topic = c.topic;
      for (let i = 0; i < cells.length; ++i) tr.appendChild(document.createElement("td"));
      rowEls.set(c.topic, tr);
    }
    keep.add(tr);
    cells.forEach(([cls, html, title], i) => {
      const td = tr.children[i];
      if (td.className !== cls) td.className = cls;
      if (td.dataset.html !== html) { td.innerHTML = html; td.dataset.html = html; }
      if (title !== undefined && td.title !== title) td.title = title;
    });
    if (tr !== at) body.insertBefore(tr, at);
    else at = at.nextElementSibling;
  }
  for (const [topic, tr] of rowEls) {
    if (keep.has(tr)) continue;
    tr.remove();
    if (![...channels.values()].some((c) => c.topic === topic)) rowEls.delete(topic);
  }
}
const rowEls = new Map();  // topic -> its row in the stream table

function esc(s) {
  return String(s).replace(/[&<>"']/g, (ch) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[ch]));
}

// ---------------------------------------------------------------- plots

function newPlot(series) {
  return { series, el: null, chart: null, key: "", dirty: true };
}

function addSeries(topic, field) {
  if (isPlotted(topic, field)) return;
  if (!plots.length) { plots.push(newPlot([])); currentPlot = 0; }
  plots[Math.min(currentPlot, plots.length - 1)].series.push(new Series(topic, field));
  afterPlotsChanged();
}

function afterPlotsChanged() {
  plots = plots.filter((p, i) => p.series.length || i === currentPlot);
  currentPlot = Math.min(currentPlot, Math.max(0, plots.length - 1));
  writeHash();
  updateSubscriptions();
  layoutPlots();
}

function unitOf(s) {
  for (const c of channels.values()) {
    if (c.topic !== s.topic) continue;
    const base = s.field.replace(/\[\d+\]$/, "");
    return c.fields.find((f) => f.name === s.field || f.name === base)?.unit ?? "";
  }
  return "";
}

function lossesOf(plot) {
  const out = [];
  const topics = new Set(plot.series.map((s) => s.topic));
  for (const c of channels.values()) if (topics.has(c.topic)) out.push(...c.losses);
  return out;
}

// Builds each plot's DOM and uPlot chart anew when its series or units change.
function layoutPlots() {
  const box = $("plots");
  const keep = new Set();
  for (const [i, plot] of plots.entries()) {
    const units = [...new Set(plot.series.map(unitOf).filter(Boolean))].join(", ");
    const key = `${plot.series.map((s) => `${s.topic}:${s.field}`).join(",")}|${units}`;
    plot.units = units;
    if (!plot.el) {
      plot.el = document.createElement("div");
      plot.el.className = "plot";
      plot.el.addEventListener("click", (e) => {
        const rm = e.target.closest("[data-remove]");
        if (rm) {
          plot.series.splice(Number(rm.dataset.remove), 1);
          plot.key = "";
          afterPlotsChanged();
          return;
        }
        if (e.target.closest("[data-close]")) {
          plot.chart?.destroy();
          plot.el.remove();
          plots.splice(plots.indexOf(plot), 1);
          afterPlotsChanged();
          return;
        }
        currentPlot = plots.indexOf(plot);
        for (const p of plots) p.el?.classList.toggle("current", p === plot);
      });
    }
    plot.el.classList.toggle("current", i === currentPlot);
    box.appendChild(plot.el);
    keep.add(plot.el);
    if (plot.key === key) continue;
    plot.key = key;
    plot.chart?.destroy();
    plot.chart = null;
    plot.el.innerHTML = `<div class="plot-head">${plot.series.map((s, j) =>
      `<span class="chip" style="color:${kColors[j % kColors.length]}">${esc(s.topic)} ${esc(s.field)}<b data-remove="${j}" title="remove">×</b></span>`).join("")
      }${plot.series.length ? "" : `<span class="empty">click a field in the stream table, or add one above</span>`}<button data-close>close plot</button></div>`;
    if (!plot.series.length) continue;
    const holder = document.createElement("div");
    plot.el.appendChild(holder);
    const opts = {
      width: Math.max(300, box.clientWidth - 16),
      height: 260,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), "Etc/UTC"),
      scales: { x: { time: true } },
      legend: { live: false },
      cursor: { drag: { x: false, y: false } },
      series: [{ label: "robot time (UTC)" },
               ...plot.series.map((s, j) => ({ label: `${s.topic} ${s.field}`, stroke: kColors[j % kColors.length],
                                               width: 1, spanGaps: false, points: { show: false } }))],
      axes: [
        { stroke: "#8a96a3", grid: { stroke: "#26313b" }, ticks: { stroke: "#26313b" }, label: "robot time (UTC)" },
        { stroke: "#8a96a3", grid: { stroke: "#26313b" }, ticks: { stroke: "#26313b" }, label: units || "value",
          size: 60 },
      ],
      hooks: {
        draw: [(u) => {
          // The stream's losses, where they were reported, across the plot.
          const ctx = u.ctx;
          const [lo, hi] = [u.scales.x.min, u.scales.x.max];
          ctx.save();
          ctx.strokeStyle = "#ef476f";
          ctx.lineWidth = 2;
          for (const [us] of lossesOf(plot)) {
            const x = us / 1e6;
            if (x < lo || x > hi) continue;
            const px = Math.round(u.valToPos(x, "x", true));
            ctx.beginPath();
            ctx.moveTo(px, u.bbox.top + u.bbox.height - 8 * devicePixelRatio);
            ctx.lineTo(px, u.bbox.top + u.bbox.height);
            ctx.stroke();
            ctx.globalAlpha = 0.25;
            ctx.beginPath();
            ctx.moveTo(px, u.bbox.top);
            ctx.lineTo(px, u.bbox.top + u.bbox.height);
            ctx.stroke();
            ctx.globalAlpha = 1;
          }
          ctx.restore();
        }],
      },
    };
    plot.chart = new uPlot(opts, [[], ...plot.series.map(() => [])], holder);
    plot.dirty = true;
  }
  for (const el of [...box.children]) if (!keep.has(el)) el.remove();
  if (!plots.length) box.innerHTML = `<div class="empty">No plots yet: click a field in the stream table, or type one above.</div>`;
  drawFieldList();
}

function newestUs() {
  let t = 0;
  for (const p of plots) for (const s of p.series) t = Math.max(t, s.newestUs());
  return Math.max(t, robotUs);
}

function oldestUs() {
  let t = Infinity;
  for (const p of plots) for (const s of p.series) if (s.size) t = Math.min(t, s.oldestUs());
  return t;
}

// The samples of one series between lo and hi (µs) as seconds and values,
// at most kMaxPointsPerSeries of them (a bucket's min and max beyond that).
function windowOf(s, loUs, hiUs) {
  const a = Math.max(0, s.lowerBound(loUs) - 1), b = Math.min(s.size, s.lowerBound(hiUs) + 1);
  const n = b - a;
  const xs = [], ys = [];
  if (n <= kMaxPointsPerSeries) {
    for (let i = a; i < b; ++i) {
      const k = s.at(i);
      xs.push(s.t[k] / 1e6);
      ys.push(Number.isFinite(s.v[k]) ? s.v[k] : null);
    }
    return [xs, ys];
  }
  const bucket = Math.ceil(n / (kMaxPointsPerSeries / 2));
  for (let i = a; i < b; i += bucket) {
    let min = Infinity, max = -Infinity, tMin = 0, tMax = 0;
    for (let j = i; j < Math.min(b, i + bucket); ++j) {
      const k = s.at(j);
      const v = s.v[k];
      if (!Number.isFinite(v)) continue;
      if (v < min) { min = v; tMin = s.t[k]; }
      if (v > max) { max = v; tMax = s.t[k]; }
    }
    if (min === Infinity) continue;
    if (tMin <= tMax) { xs.push(tMin / 1e6, tMax / 1e6); ys.push(min, max); }
    else { xs.push(tMax / 1e6, tMin / 1e6); ys.push(max, min); }
  }
  return [xs, ys];
}

let shownRange = null;  // the plots' time axis at the last frame: [from µs, to µs]

function drawPlots() {
  const endUs = (paused ? pausedAtUs : newestUs()) - backS * 1e6;
  const loUs = endUs - windowS * 1e6;
  shownRange = [loUs, endUs];
  for (const plot of plots) {
    if (!plot.chart || !plot.series.length) continue;
    const windows = plot.series.map((s) => windowOf(s, loUs, endUs));
    let data;
    const sameX = windows.every((w) => w[0].length === windows[0][0].length &&
                                     (w[0].length === 0 || (w[0][0] === windows[0][0][0] && w[0].at(-1) === windows[0][0].at(-1))));
    if (sameX) data = [windows[0][0], ...windows.map((w) => w[1])];
    else data = uPlot.join(windows.map((w) => [w[0], w[1]]));
    plot.chart.batch(() => {
      plot.chart.setData(data, false);
      plot.chart.setScale("x", { min: loUs / 1e6, max: endUs / 1e6 });
    });
  }
  const held = Math.max(0, (newestUs() - oldestUs()) / 1e6 - windowS);
  const back = $("back");
  back.max = String(Number.isFinite(held) ? held.toFixed(1) : 0);
  $("back-text").textContent = paused ? (backS ? `${backS.toFixed(1)} s back` : "paused") : "";
}

function drawFieldList() {
  const options = [];
  for (const c of channels.values()) {
    const names = c.kind === "struct" ? c.fields.map((f) => f.name) : c.kind === "json" ? [...c.jsonFields] : [];
    for (const n of names) options.push(`<option value="${esc(`${c.topic} ${n}`)}">`);
  }
  const html = options.join("");
  const list = $("field-list");
  if (list.dataset.html !== html) { list.innerHTML = html; list.dataset.html = html; }
}

function resizePlots() {
  const width = Math.max(300, $("plots").clientWidth - 16);
  for (const p of plots) p.chart?.setSize({ width, height: 260 });
}

// ---------------------------------------------------------------- log

function addLogLine(us, json) {
  const line = { us, name: String(json.name ?? ""), message: String(json.message ?? ""), el: null };
  logLines.push(line);
  pendingLog.push(line);
  if (logLines.length > kLogLines) logLines.shift();
}
const pendingLog = [];

function logMatches(line, filter) {
  return !filter || line.message.toLowerCase().includes(filter) || line.name.toLowerCase().includes(filter);
}

function logElement(line) {
  const el = document.createElement("div");
  el.innerHTML = `<span class="t">${utcText(line.us)}</span> <span class="n">${esc(line.name)}</span> ${esc(line.message)}`;
  return el;
}

function drawLog(rebuild) {
  const box = $("log");
  const filter = $("log-filter").value.trim().toLowerCase();
  if (rebuild) {
    box.textContent = "";
    pendingLog.length = 0;
    for (const line of logLines) if (logMatches(line, filter)) box.appendChild(logElement(line));
  } else if (pendingLog.length) {
    const frag = document.createDocumentFragment();
    for (const line of pendingLog.splice(0).slice(-kLogLines)) if (logMatches(line, filter)) frag.appendChild(logElement(line));
    box.appendChild(frag);
    while (box.childElementCount > kLogLines) box.firstElementChild.remove();
  }
  if (logStick) box.scrollTop = box.scrollHeight;
  $("log-paused").hidden = logStick;
}

// ---------------------------------------------------------------- raw

function drawRaw() {
  const rows = [...channels.values()].filter((c) => c.kind === "raw").map((c) => {
    const r = rateOf(c);
    let hex = "";
    if (c.lastJson && typeof c.lastJson.data === "string") {
      try {
        const bytes = atob(c.lastJson.data.slice(0, 88)).slice(0, 64);
        hex = [...bytes].map((ch) => ch.charCodeAt(0).toString(16).padStart(2, "0")).join(" ");
        if (c.lastJson.size > 64) hex += " …";
      } catch { hex = "(not base64)"; }
    }
    return `<tr><td>${esc(c.topic)}</td><td class="num">${c.lastJson ? c.lastJson.size : "…"}</td>` +
      `<td class="num">${r ? fmt(r.rate) : "…"}</td><td class="hex">${hex}</td></tr>`;
  }).join("");
  const body = document.querySelector("#raw tbody");
  if (body.dataset.html !== rows) { body.innerHTML = rows || `<tr><td colspan="4" class="empty">no raw streams</td></tr>`; body.dataset.html = rows; }
}

// ---------------------------------------------------------------- views and loop

function showView(v) {
  view = v;
  for (const b of document.querySelectorAll("#tabs button")) b.classList.toggle("active", b.dataset.view === v);
  for (const s of document.querySelectorAll(".view")) s.classList.toggle("active", s.id === `view-${v}`);
  writeHash();
  updateSubscriptions();
  if (v === "plots") { layoutPlots(); resizePlots(); }
  if (v === "log") drawLog(true);
}

let lastTable = 0;
function frame(now) {
  if (lastFrame) {
    frameIntervals.push(now - lastFrame);
    if (frameIntervals.length > 10000) frameIntervals.splice(0, 5000);
  }
  lastFrame = now;
  if (view === "plots") drawPlots();
  if (view === "log") drawLog(false);
  else if (pendingLog.length > kLogLines) pendingLog.splice(0, pendingLog.length - kLogLines);
  // Tables and the header change a few times a second, not each frame.
  if (now - lastTable > 250) {
    lastTable = now;
    drawHeader();
    if (view === "streams") drawStreams();
    if (view === "raw") drawRaw();
    if (view === "plots") drawFieldList();
  }
  requestAnimationFrame(frame);
}

function wire() {
  for (const b of document.querySelectorAll("#tabs button")) b.addEventListener("click", () => showView(b.dataset.view));
  for (const th of document.querySelectorAll("#streams th")) {
    th.addEventListener("click", () => {
      if (sortKey === th.dataset.key) sortUp = !sortUp;
      else { sortKey = th.dataset.key; sortUp = true; }
      drawStreams();
    });
  }
  $("stream-filter").addEventListener("input", drawStreams);
  document.querySelector("#streams tbody").addEventListener("click", (e) => {
    const f = e.target.closest(".field");
    if (!f) return;
    if (isPlotted(f.dataset.topic, f.dataset.field)) return;
    addSeries(f.dataset.topic, f.dataset.field);
    drawStreams();
  });
  $("field-search").addEventListener("change", (e) => {
    const text = e.target.value.trim();
    const space = text.lastIndexOf(" ");
    if (space > 0) {
      const topic = text.slice(0, space), field = text.slice(space + 1);
      if ([...channels.values()].some((c) => c.topic === topic)) addSeries(topic, field);
    }
    e.target.value = "";
  });
  $("add-plot").addEventListener("click", () => {
    plots.push(newPlot([]));
    currentPlot = plots.length - 1;
    afterPlotsChanged();
  });
  const select = $("window");
  select.value = String(windowS);
  select.addEventListener("change", () => { windowS = Number(select.value); writeHash(); });
  $("pause").addEventListener("click", () => {
    paused = !paused;
    pausedAtUs = newestUs();
    if (!paused) { backS = 0; $("back").value = "0"; }
    $("pause").textContent = paused ? "resume" : "pause";
    $("pause").classList.toggle("on", paused);
  });
  $("back").addEventListener("input", (e) => {
    if (!paused) { paused = true; pausedAtUs = newestUs(); $("pause").textContent = "resume"; $("pause").classList.add("on"); }
    backS = Number(e.target.value);
  });
  $("log-filter").addEventListener("input", () => drawLog(true));
  $("log").addEventListener("scroll", () => {
    const box = $("log");
    logStick = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    $("log-paused").hidden = logStick;
  });
  window.addEventListener("resize", resizePlots);
  window.addEventListener("hashchange", () => {
    readHash();
    $("window").value = String(windowS);
    showView(view);
  });
}

// What tests and benchmarks read.
window.quorlPage = {
  state() {
    return {
      connection, sourceDown, serverInfo, robotUs, view, windowS, paused,
      streams: streamRows().map((r) => ({
        topic: r.topic, encoding: r.encoding, layout: r.layout, subscribed: !!r.c.subscription,
        program: r.c.program, pid: r.c.pid,
        count: r.c.count, lost: r.lost, rate: r.r?.rate ?? null, bytesPerSec: r.r?.bytesPerSec ?? null,
        rateFromUs: r.r?.fromUs ?? null, rateToUs: r.r?.toUs ?? null, rateCount: r.r?.n ?? null,
        fields: r.c.kind === "struct" ? r.c.fields.map((f) => f.name) : [...r.c.jsonFields],
      })),
      plots: plots.map((p) => p.series.map((s) => ({ topic: s.topic, field: s.field, size: s.size }))),
      plotUnits: plots.map((p) => p.units ?? ""),
      shownRange,
      // Per plot, the losses marked on its time axis: [robot µs, count].
      plotLosses: plots.map((p) => lossesOf(p)),
      logLines: logLines.length,
    };
  },
  // The newest `max` samples of a plotted series: times (µs) and values.
  series(topic, field, max = 1000) {
    for (const p of plots) {
      for (const s of p.series) {
        if (s.topic !== topic || s.field !== field) continue;
        const t = [], v = [];
        for (let i = Math.max(0, s.size - max); i < s.size; ++i) {
          const k = s.at(i);
          t.push(s.t[k]);
          v.push(Number.isFinite(s.v[k]) ? s.v[k] : null);
        }
        return { t, v };
      }
    }
    return null;
  },
  // requestAnimationFrame intervals (ms) since the last call.
  takeFrameIntervals() { return frameIntervals.splice(0); },
};

readHash();
wire();
showView(view);
connect();
requestAnimationFrame(frame);
