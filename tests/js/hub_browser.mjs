// The bridge in headless Chromium, fed by a quorl-hub that other clients
// share (tests/hub_peers_test.cc starts the daemon, the hub and those
// clients): the page (bridge_page.js, Foxglove's own client over Chromium's
// WebSocket) must get every demo stream advertised and messages equal to
// the packets the bridge received (its JSONL).
// Command line: --quorl BIN --bridge BIN --card DIR --port HUB_PORT --out DIR [--sanitized]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  compareWithJsonl, fail, gapsPerTopic, parseArgs, readJsonl, skipIfSanitized, startBridge, stop,
  stopAll,
} from "./bridge_common.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = parseArgs(process.argv);
skipIfSanitized(args, "the Chromium test");
if (!args.port) fail("missing --port");
setTimeout(() => fail("the test took more than 60 s"), 60000).unref();

function chromiumOnPath() {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {}
    }
  }
  return null;
}

let context = null;
try {
  const executablePath = chromiumOnPath();
  if (!executablePath) fail("no chromium on PATH (scripts/install-deps.sh installs it)");
  const { chromium } = await import("playwright-core");
  const bundle = path.join(args.out, "bridge_page.bundle.js");
  execFileSync(path.join(here, "node_modules/.bin/esbuild"),
               [path.join(here, "bridge_page.js"), "--bundle", "--format=iife",
                "--platform=browser", `--outfile=${bundle}`, "--log-level=warning"],
               { stdio: "inherit" });
  const page = path.join(args.out, "bridge_page.html");
  fs.writeFileSync(page, `<!doctype html><meta charset="utf-8"><title>quorl-bridge</title>
<body>loading</body><script src="bridge_page.bundle.js"></script>\n`);

  const bridge = await startBridge(args, Number(args.port));
  const profile = fs.mkdtempSync(path.join(args.out, "chromium-profile-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const tab = context.pages()[0] ?? await context.newPage();
  const pageErrors = [];
  tab.on("pageerror", (e) => pageErrors.push(String(e)));
  await tab.goto(`file://${page}#${bridge.port}`);
  await tab.waitForFunction(() => window.bridgeResult, null, { timeout: 30000 })
    .catch(async () => {
      const partial = await tab.evaluate(() => document.body.innerText);
      fail(`the page did not get its messages in 30 s: ${pageErrors.join("; ")} ${partial}`);
    });
  const result = await tab.evaluate(() => window.bridgeResult);
  await context.close();
  context = null;
  fs.rmSync(profile, { recursive: true, force: true });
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
