// One Foxglove viewer (FoxgloveClient over `ws`) subscribed to every channel
// of a bridge at URL: after WARM seconds it measures for SECONDS each
// message's age on arrival (now - its timestamp, one machine's clock: the
// bridge stamps messages with the robot's UTC), then prints one JSON line,
// {"topics":{"demo/log":{"n":..,"p50_ms":..,"p99_ms":..,"max_gap_ms":..}},
//  "dropped_told":N}, and exits.
// Usage: node bridge_age_viewer.mjs URL WARM SECONDS [CA]
// (CA: a PEM file, the only CA trusted for a wss:// URL)
import fs from "node:fs";

import wsProtocol from "@foxglove/ws-protocol";
import WebSocket from "ws";

const { FoxgloveClient } = wsProtocol;
const [url, warm, seconds, ca] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4]),
                                  process.argv[5]];
if (!url || !(warm >= 0) || !(seconds > 0)) {
  console.error("usage: bridge_age_viewer.mjs URL WARM SECONDS [CA]");
  process.exit(2);
}
setTimeout(() => {
  console.error("FAIL: no result within the time asked and 30 s more");
  process.exit(1);
}, (warm + seconds + 30) * 1000).unref();

const ws = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL],
                        ca ? { ca: fs.readFileSync(ca) } : {});
const client = new FoxgloveClient({ ws });
const topics = new Map();  // subscription id -> topic
const ages = new Map();    // topic -> [ms]
const lastAt = new Map();  // topic -> arrival ms of its previous message
const gaps = new Map();    // topic -> longest ms between two arrivals
let dropped = 0;
let start = 0;
client.on("error", (e) => {
  console.error(`FAIL: ${e?.message ?? e}`);
  process.exit(1);
});
client.on("open", () => { start = Date.now(); });
client.on("advertise", (channels) => {
  for (const c of channels) topics.set(client.subscribe(c.id), c.topic);
});
client.on("status", ({ message }) => {
  const m = /^(\d+) messages were dropped for this viewer/.exec(message);
  if (m) dropped += Number(m[1]);
});
client.on("message", ({ subscriptionId, timestamp }) => {
  const now = Date.now();
  if (now - start < warm * 1000) return;
  const topic = topics.get(subscriptionId);
  if (topic === undefined) return;
  if (!ages.has(topic)) ages.set(topic, []);
  ages.get(topic).push(now - Number(timestamp / 1000000n));
  if (lastAt.has(topic)) gaps.set(topic, Math.max(gaps.get(topic) ?? 0, now - lastAt.get(topic)));
  lastAt.set(topic, now);
});
const timer = setInterval(() => {
  if (start === 0 || Date.now() - start < (warm + seconds) * 1000) return;
  clearInterval(timer);
  const out = { topics: {}, dropped_told: dropped };
  for (const [topic, list] of ages) {
    list.sort((a, b) => a - b);
    const at = (q) => list[Math.min(list.length - 1, Math.floor(q * list.length))];
    out.topics[topic] = { n: list.length, p50_ms: at(0.5), p99_ms: at(0.99),
                          max_gap_ms: gaps.get(topic) ?? 0 };
  }
  console.log(JSON.stringify(out));
  ws.close();
  process.exit(0);
}, 100);
