// The browser side of the bridge's Chromium test, bundled by esbuild: Foxglove's
// own client over the browser's WebSocket. It subscribes to every channel,
// keeps the first messages of each and shows them; window.bridgeResult holds
// what it got once it has enough (or the error).
import { FoxgloveClient } from "@foxglove/ws-protocol";

const kPerTopic = 40;
const port = Number(location.hash.slice(1));
const result = { serverInfo: null, channels: [], messages: [], times: 0, error: null };
const counts = new Map();
const topics = new Map();  // subscription id -> topic
const decoder = new TextDecoder();

function show() {
  const rows = [...counts].map(([topic, n]) => {
    const last = result.messages.filter((m) => m.topic === topic).at(-1);
    return `<tr><td>${topic}</td><td>${n}</td><td>${last ? last.text.slice(0, 60) : ""}</td></tr>`;
  });
  document.body.innerHTML = `<h1>quorl-bridge in Chromium</h1>
    <p>${result.serverInfo ? result.serverInfo.name : "connecting"} · ${result.channels.length}
    channels · ${result.times} time messages</p>
    <table border="1"><tr><th>topic</th><th>messages</th><th>last</th></tr>${rows.join("")}</table>`;
}

const client = new FoxgloveClient({
  ws: new WebSocket(`ws://127.0.0.1:${port}`, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]),
});
client.on("serverInfo", (info) => { result.serverInfo = info; });
client.on("error", (e) => { result.error = String(e?.message ?? e); });
client.on("advertise", (channels) => {
  for (const c of channels) {
    result.channels.push({ id: c.id, topic: c.topic, encoding: c.encoding,
                           schemaName: c.schemaName, schemaLength: c.schema.length });
    counts.set(c.topic, 0);
    topics.set(client.subscribe(c.id), c.topic);
  }
  show();
});
client.on("time", () => { ++result.times; });
client.on("message", ({ subscriptionId, timestamp, data }) => {
  const topic = topics.get(subscriptionId);
  const n = counts.get(topic);
  if (n >= kPerTopic) return;
  counts.set(topic, n + 1);
  const text = decoder.decode(data);
  result.messages.push({ topic, stamp: timestamp.toString(), text });
  show();
  if (result.channels.length > 0 && [...counts.values()].every((v) => v >= kPerTopic)) {
    client.close();
    window.bridgeResult = result;
  }
});
