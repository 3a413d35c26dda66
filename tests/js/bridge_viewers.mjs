// Three viewers on one bridge, each Foxglove's own client (FoxgloveClient
// over `ws`), subscribed to every demo stream; one of them stops reading for
// a while. The two others must get every message at demo rates (no gap in
// any stream's counter), each equal to the packet the bridge received (its
// JSONL); the stalled one is told how many it lost once it reads again; the
// daemon connection never falls behind (the daemon reports no loss).
import wsProtocol from "@foxglove/ws-protocol";
import WebSocket from "ws";

const { FoxgloveClient } = wsProtocol;

import {
  compareWithJsonl, fail, gapsPerTopic, parseArgs, readJsonl, skipIfSanitized, sleep,
  startBridge, startDemo, stop, stopAll,
} from "./bridge_common.mjs";

const args = parseArgs(process.argv);
skipIfSanitized(args, "the three-viewer test");
setTimeout(() => fail("the test took more than 60 s"), 60000).unref();

class Viewer {
  constructor(url, name) {
    this.name = name;
    this.messages = [];
    this.statuses = [];
    this.times = 0;
    this.topics = new Map();  // subscription id -> topic
    this.ws = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
    this.client = new FoxgloveClient({ ws: this.ws });
    this.decoder = new TextDecoder();
    this.opened = new Promise((resolve) => this.client.on("open", resolve));
    this.client.on("error", (e) => fail(`${name}: ${e?.message ?? e}`));
    this.client.on("advertise", (channels) => {
      for (const c of channels) {
        if (c.encoding !== "json" || !c.schema) fail(`${name}: channel ${c.topic} is not json`);
        this.topics.set(this.client.subscribe(c.id), c.topic);
      }
    });
    this.client.on("message", ({ subscriptionId, timestamp, data }) => {
      const text = this.decoder.decode(data);
      this.messages.push({ topic: this.topics.get(subscriptionId), stamp: timestamp,
                           json: JSON.parse(text) });
    });
    this.client.on("status", (s) => this.statuses.push(s));
    this.client.on("time", () => ++this.times);
  }
  pause() { this.ws._socket.pause(); }
  resume() { this.ws._socket.resume(); }
  close() { this.client.close(); }
}

try {
  const demo = await startDemo(args);
  // A small queue, so that the stalled viewer overflows it within the test.
  const bridge = await startBridge(args, demo.port, ["--queue-kb", "256"]);
  const url = `ws://127.0.0.1:${bridge.port}`;
  const viewers = [new Viewer(url, "first"), new Viewer(url, "second"), new Viewer(url, "stalled")];
  await Promise.all(viewers.map((v) => v.opened));
  await sleep(500);
  const stalled = viewers[2];
  stalled.pause();
  await sleep(3000);
  stalled.resume();
  await sleep(1500);
  for (const v of viewers) v.close();
  await sleep(100);
  const bridgeExit = await stop(bridge.child);
  const daemonExit = await stop(demo.child);
  if (bridgeExit !== 0) fail(`quorl-bridge exited with ${bridgeExit}`);
  if (daemonExit !== 0) fail(`quorl exited with ${daemonExit}`);

  const jsonl = readJsonl(bridge.jsonl);
  const names = [...jsonl.byName.keys()].sort();
  if (names.length !== 5) fail(`the bridge's JSONL holds streams ${names}`);
  if (jsonl.losses.length !== 0) {
    fail(`the daemon connection fell behind: ${JSON.stringify(jsonl.losses.slice(0, 3))}`);
  }
  for (const v of viewers.slice(0, 2)) {
    const topics = new Set(v.messages.map((m) => m.topic));
    if (topics.size !== 5) fail(`${v.name}: messages of ${[...topics]} only`);
    const gaps = gapsPerTopic(v.messages);
    if (gaps.length) fail(`${v.name} missed messages: ${gaps.slice(0, 5)}`);
    const problems = compareWithJsonl(v.messages, jsonl);
    if (problems.length) fail(`${v.name}: ${problems.join("; ")}`);
    const dropped = v.statuses.filter((s) => /dropped/.test(s.message));
    if (dropped.length) fail(`${v.name} was told of drops: ${dropped[0].message}`);
    // About 1750 messages a second for 5 s; 4 s of them at least.
    if (v.messages.length < 7000) fail(`${v.name}: only ${v.messages.length} messages`);
    if (v.times < 10) fail(`${v.name}: only ${v.times} Time messages`);
    console.log(`${v.name}: ${v.messages.length} messages, every one, equal to the JSONL`);
  }
  const told = stalled.statuses.filter((s) => /dropped for this viewer/.test(s.message));
  if (!told.length) fail("the stalled viewer was not told of its lost messages");
  const lost = told.reduce((sum, s) => sum + Number.parseInt(s.message, 10), 0);
  const gaps = gapsPerTopic(stalled.messages);
  if (!gaps.length) fail("the stalled viewer lost nothing: the stall did not show");
  const problems = compareWithJsonl(stalled.messages, jsonl);
  if (problems.length) fail(`stalled: ${problems.join("; ")}`);
  console.log(`stalled: ${stalled.messages.length} messages, told of ${lost} dropped`);
  console.log("1 passed, 0 failed");
} catch (e) {
  fail(e.stack ?? String(e));
} finally {
  stopAll();
}
