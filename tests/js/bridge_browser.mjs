// The bridge in a real browser: a page bundled with esbuild from
// bridge_page.js (Foxglove's own client over Chromium's WebSocket), run in
// Debian's chromium through playwright-core. It must connect, get every
// demo stream advertised as a json channel, subscribe, and decode messages
// equal to the packets the bridge received (its JSONL); a screenshot of the
// page is kept in the output directory.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  compareWithJsonl, fail, parseArgs, skipIfSanitized, startBridge, startDemo, stop, stopAll,
  readJsonl,
} from "./bridge_common.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = parseArgs(process.argv);
skipIfSanitized(args, "the Chromium test");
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

  // The page: the bundle and a file that loads it.
  const bundle = path.join(args.out, "bridge_page.bundle.js");
  execFileSync(path.join(here, "node_modules/.bin/esbuild"),
               [path.join(here, "bridge_page.js"), "--bundle", "--format=iife",
                "--platform=browser", `--outfile=${bundle}`, "--log-level=warning"],
               { stdio: "inherit" });
  const page = path.join(args.out, "bridge_page.html");
  fs.writeFileSync(page, `<!doctype html><meta charset="utf-8"><title>quorl-bridge</title>
<body>loading</body><script src="bridge_page.bundle.js"></script>\n`);

  const demo = await startDemo(args);
  const bridge = await startBridge(args, demo.port);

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
  await tab.waitForFunction(() => window.bridgeResult, null, { timeout: 20000 })
    .catch(async () => {
      const partial = await tab.evaluate(() => document.body.innerText);
      fail(`the page did not get its messages in 20 s: ${pageErrors.join("; ")} ${partial}`);
    });
  const result = await tab.evaluate(() => window.bridgeResult);
  const shot = path.join(args.out, "bridge_page.png");
  await tab.screenshot({ path: shot });
  await context.close();
  context = null;
  fs.rmSync(profile, { recursive: true, force: true });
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
