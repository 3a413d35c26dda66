// The bridge in headless Chromium, fed by a quorl-hub that other clients
// share (tests/hub_peers_test.cc starts the daemon, the hub and those
// clients): the page (bridge_page.js, Foxglove's own client over Chromium's
// WebSocket) must get every demo stream advertised and messages equal to
// the packets the bridge received (its JSONL).
// Command line: --quorl BIN --bridge BIN --card DIR --port HUB_PORT --out DIR [--sanitized]
import fs from "node:fs";
import path from "node:path";

import {
  bundleBridgePage, runBridgePage, compareWithJsonl, fail, gapsPerTopic, parseArgs, readJsonl, skipIfSanitized, startBridge, stop,
  stopAll,
} from "./bridge_common.mjs";
import { chromiumOnPath, closeChromium, launchChromium } from "./browser_common.mjs";

const args = parseArgs(process.argv);
skipIfSanitized(args, "the Chromium test");
if (!args.port) fail("missing --port");
setTimeout(() => fail("the test took more than 60 s"), 60000).unref();

let context = null;
try {
  const executablePath = chromiumOnPath();
  if (!executablePath) fail("no chromium on PATH (scripts/install-deps.sh installs it)");
  const page = bundleBridgePage(args.out);

  // The hub's stream to the bridge compressed, unwrapped by the bridge.
  const bridge = await startBridge(args, Number(args.port), ["--compress", "zstd"]);
  context = await launchChromium(executablePath, args.out);
  const { pageErrors, result } = await runBridgePage(context, page, bridge.port, 30);
  await closeChromium(context);
  context = null;
  const bridgeExit = await stop(bridge.child);
  if (bridgeExit !== 0) fail(`quorl-bridge exited with ${bridgeExit}`);

  if (pageErrors.length) fail(`errors on the page: ${pageErrors.join("; ")}`);
  if (result.error) fail(`the client reported: ${result.error}`);
  const topics = result.channels.map((c) => c.topic).sort();
  const expected = ["demo/flags", "demo/frames", "demo/log", "demo/records", "demo/samples"];
  if (JSON.stringify(topics) !== JSON.stringify(expected)) fail(`channels: ${topics}`);
  const messages = result.messages.map((m) => ({ topic: m.topic, stamp: BigInt(m.stamp),
                                                 json: JSON.parse(m.text) }));
  const problems = compareWithJsonl(messages, readJsonl(bridge.jsonl));
  if (problems.length) fail(problems.join("; "));
  const gaps = gapsPerTopic(messages);
  if (gaps.length) fail(`gaps in what the page got: ${gaps.slice(0, 5).join("; ")}`);
  console.log(`${messages.length} messages in Chromium equal the bridge's JSONL`);
  console.log("1 passed, 0 failed");
} catch (e) {
  fail(e.stack ?? String(e));
} finally {
  if (context) await context.close().catch(() => {});
  stopAll();
}
