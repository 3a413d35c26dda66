// The bridge's page under load: 20 series at 1 kHz (one struct stream of 20
// f32 fields, written by quorl-pub at 1000 packets/s beside the demo),
// plotted in four plots of five series, in Debian's headless chromium. It
// reports the page's requestAnimationFrame intervals (the frame time) over
// 10 s with a 10 s window (10 000 points a series), then with a 60 s window
// (the page's min/max per bucket), and the rate at which the page got the
// packets. Reported, not asserted: the goal is a median of at most 17 ms and
// a 99th percentile of at most 50 ms.
//
//   node bench/page_frames.mjs --build-dir build/release [--out DIR] [--seconds S]
//
// Needs scripts/install-deps.sh (chromium, tests/js's playwright-core).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { fail, startBridge, startDemo, stop, stopAll } from "../tests/js/bridge_common.mjs";
import { chromiumOnPath, launchChromium } from "../tests/js/browser_common.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const opts = { "build-dir": path.join(here, "../build/release"), out: null, seconds: "10" };
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const build = path.resolve(opts["build-dir"]);
const seconds = Number(opts.seconds);
const args = {
  quorl: path.join(build, "tools/quorl/quorl"),
  bridge: path.join(build, "tools/bridge/quorl-bridge"),
  card: path.join(here, "../card"),
  out: opts.out ?? fs.mkdtempSync(path.join(os.tmpdir(), "quorl-page-bench-")),
};
fs.mkdirSync(args.out, { recursive: true });
const kSeries = 20, kRate = 1000, kTopic = "bench/sines";

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN;
}

// 20 sines of different periods, one f32 record per millisecond, as
// quorl-pub --binary reads them (a 4-byte length, then the bytes).
function feed(pub) {
  const start = process.hrtime.bigint();
  let sent = 0;
  const timer = setInterval(() => {
    const due = Number((process.hrtime.bigint() - start) / 1000000n);
    const chunks = [];
    for (; sent < due; ++sent) {
      const rec = Buffer.alloc(4 + 4 * kSeries);
      rec.writeUInt32LE(4 * kSeries, 0);
      for (let j = 0; j < kSeries; ++j) {
        rec.writeFloatLE(Math.sin((2 * Math.PI * sent) / (200 * (j + 1))) * (j + 1), 4 + 4 * j);
      }
      chunks.push(rec);
    }
    if (chunks.length && !pub.stdin.write(Buffer.concat(chunks))) pub.stdin.once("drain", () => {});
  }, 5);
  return () => clearInterval(timer);
}

let context = null;
let stopFeed = null;
let pub = null;
try {
  const executablePath = chromiumOnPath();
  if (!executablePath) fail("no chromium on PATH (scripts/install-deps.sh installs it)");
  const demo = await startDemo(args);
  const bridge = await startBridge(args, demo.port);
  const fields = Array.from({ length: kSeries }, (_, j) => `s${j}`);
  pub = spawn(path.join(build, "tools/pub/quorl-pub"),
                    ["--bus", path.join(args.out, "bus.sock"), "--type", "4", "--stream-id", "90",
                     "--binary", "--name", kTopic, "--encoding", "struct",
                     "--layout", fields.map((f) => `f32 ${f}`).join("; "),
                     "--units", fields.map(() => "rad").join(";"), "--wait", "10"],
                    { stdio: ["pipe", "ignore", "inherit"] });
  stopFeed = feed(pub);

  context = await launchChromium(executablePath, args.out);
  const tab = context.pages()[0] ?? await context.newPage();
  await tab.setViewportSize({ width: 1600, height: 1200 });
  const plots = [0, 1, 2, 3].map((p) => fields.slice(p * 5, p * 5 + 5)
    .map((f) => `${encodeURIComponent(kTopic)}:${f}`).join(",")).join(";");
  await tab.goto(`http://127.0.0.1:${bridge.port}/#view=plots&w=10&p=${plots}`);
  await tab.waitForFunction((t) => window.quorlPage.series(t, "s19")?.t.length > 0, kTopic,
                            { timeout: 20000 });

  const results = [];
  for (const windowS of [10, 60]) {
    await tab.selectOption("#window", String(windowS));
    // A full 10 s window first (the 60 s one follows with what is held).
    if (windowS === 10) await tab.waitForTimeout(10500);
    await tab.evaluate(() => window.quorlPage.takeFrameIntervals());
    const before = await tab.evaluate((t) => window.quorlPage.state().streams.find((s) => s.topic === t).count, kTopic);
    await tab.waitForTimeout(seconds * 1000);
    const intervals = (await tab.evaluate(() => window.quorlPage.takeFrameIntervals())).sort((a, b) => a - b);
    const after = await tab.evaluate((t) => window.quorlPage.state().streams.find((s) => s.topic === t).count, kTopic);
    const points = await tab.evaluate((t) => window.quorlPage.state().plots.flat().find((s) => s.topic === t).size, kTopic);
    await tab.screenshot({ path: path.join(args.out, `page-frames-${windowS}s.png`) });
    results.push({ windowS, frames: intervals.length, median: percentile(intervals, 0.5),
                   p99: percentile(intervals, 0.99), max: intervals.at(-1),
                   packetsPerSec: (after - before) / seconds, held: points });
  }
  stopFeed();
  stopFeed = null;
  pub.stdin.end();
  await context.close();
  context = null;
  await stop(pub);
  pub = null;
  await stop(bridge.child);
  await stop(demo.child);
  for (const r of results) {
    console.log(`case=page_frames window_s=${r.windowS} series=${kSeries} rate_hz=${kRate} ` +
                `page_packets_per_s=${r.packetsPerSec.toFixed(0)} held_per_series=${r.held} frames=${r.frames} ` +
                `median_ms=${r.median.toFixed(1)} p99_ms=${r.p99.toFixed(1)} max_ms=${r.max.toFixed(1)} ` +
                `goal=${r.median <= 17 && r.p99 <= 50 ? "met" : "missed"}`);
  }
  console.log(`screenshots in ${args.out}`);
} catch (e) {
  fail(e.stack ?? String(e));
} finally {
  if (stopFeed) stopFeed();
  if (pub) pub.kill("SIGKILL");
  if (context) await context.close().catch(() => {});
  stopAll();
}
