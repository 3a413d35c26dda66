// The bridge in a real browser: a page bundled with esbuild from
// bridge_page.js (Foxglove's own client over Chromium's WebSocket), run in
// Debian's chromium through playwright-core. It must connect, get every
// demo stream advertised as a json channel, subscribe, and decode messages
// equal to the packets the bridge received (its JSONL); a screenshot of the
// page is kept in the output directory.
import fs from "node:fs";
import path from "node:path";

import {
  bundleBridgePage, runBridgePage, compareWithJsonl, fail, parseArgs, skipIfSanitized, startBridge, startDemo, stop, stopAll,
  readJsonl,
} from "./bridge_common.mjs";
import { chromiumOnPath, closeChromium, launchChromium } from "./browser_common.mjs";

const args = parseArgs(process.argv);
skipIfSanitized(args, "the Chromium test");
setTimeout(() => fail("the test took more than 60 s"), 60000).unref();

let context = null;
try {
  const executablePath = chromiumOnPath();
  if (!executablePath) fail("no chromium on PATH (scripts/install-deps.sh installs it)");

  // The page: the bundle and a file that loads it.
  const page = bundleBridgePage(args.out);

  const demo = await startDemo(args);
  const bridge = await startBridge(args, demo.port);

  context = await launchChromium(executablePath, args.out);
  const { tab, pageErrors, result } = await runBridgePage(context, page, bridge.port, 20);
  const shot = path.join(args.out, "bridge_page.png");
  await tab.screenshot({ path: shot });
  await closeChromium(context);
  context = null;
  const bridgeExit = await stop(bridge.child);
  await stop(demo.child);
  if (bridgeExit !== 0) fail(`quorl-bridge exited with ${bridgeExit}`);

  if (pageErrors.length) fail(`errors on the page: ${pageErrors.join("; ")}`);
  if (result.error) fail(`the client reported: ${result.error}`);
  if (result.serverInfo?.name !== "quorl-bridge" ||
      !result.serverInfo.capabilities.includes("time")) {
    fail(`serverInfo: ${JSON.stringify(result.serverInfo)}`);
  }
  const topics = result.channels.map((c) => c.topic).sort();
  const expected = ["demo/flags", "demo/frames", "demo/log", "demo/records", "demo/samples"];
  if (JSON.stringify(topics) !== JSON.stringify(expected)) fail(`channels: ${topics}`);
  for (const c of result.channels) {
    if (c.encoding !== "json" || c.schemaLength === 0) fail(`channel ${JSON.stringify(c)}`);
  }
  if (result.times < 1) fail("no Time message reached the page");
  const messages = result.messages.map((m) => ({ topic: m.topic, stamp: BigInt(m.stamp),
                                                 json: JSON.parse(m.text) }));
  const problems = compareWithJsonl(messages, readJsonl(bridge.jsonl));
  if (problems.length) fail(problems.join("; "));

  const png = fs.readFileSync(shot);
  const magic = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (png.length < 1000 || !png.subarray(0, 8).equals(magic)) fail(`${shot} is not a PNG`);
  console.log(`${messages.length} messages in Chromium equal the bridge's JSONL; ${shot}`);
  console.log("1 passed, 0 failed");
} catch (e) {
  fail(e.stack ?? String(e));
} finally {
  if (context) await context.close().catch(() => {});
  stopAll();
}
