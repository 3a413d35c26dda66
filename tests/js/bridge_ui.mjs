// The bridge's own page in Debian's chromium (playwright-core): served by
// quorl-bridge from its binary, fed by the demo daemon and one raw stream of
// quorl-pub. It must load with no console error and no request off the
// bridge's origin; the stream table must list every stream with rates
// within 10 % of what the bridge's JSONL (quorl-recv's own output) holds for
// the same span, and each stream's producer (program and pid); a field clicked in the table must be plotted with the
// values of those packets; the log and the raw view must show the streams'
// last packets; a link to the page must bring back its plots. A screenshot of
// each view is kept in the output directory and checked not to be blank.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import {
  fail, parseArgs, skipIfSanitized, startBridge, startDemo, stop, stopAll,
} from "./bridge_common.mjs";
import { chromiumOnPath, launchChromium, nonBlank } from "./browser_common.mjs";

const args = parseArgs(process.argv);
skipIfSanitized(args, "the page test in Chromium");
setTimeout(() => fail("the test took more than 150 s"), 150000).unref();

const kDemo = ["demo/flags", "demo/frames", "demo/log", "demo/records", "demo/samples"];
const kRaw = "test/raw";
const kSpeed = "test/speed";  // a struct stream with units
const kLossy = "test/lossy";  // fast, in a small ring: it loses while the daemon is stopped

function utcMicros(text) {
  const m = /^(.*)\.(\d{6})Z$/.exec(text);
  return Date.parse(`${m[1]}Z`) * 1000 + Number(m[2]);
}

let context = null;
let pub = null, pubSpeed = null, pubLossy = null;
const problems = [];
const check = (ok, what) => { if (!ok) problems.push(what); };

try {
  const executablePath = chromiumOnPath();
  if (!executablePath) fail("no chromium on PATH (scripts/install-deps.sh installs it)");
  const demo = await startDemo(args);
  const bridge = await startBridge(args, demo.port);
  // A raw stream beside the demo's (all of which are structs or text).
  const pubBin = path.join(path.dirname(args.quorl), "../pub/quorl-pub");
  pub = spawn(pubBin, ["--bus", path.join(args.out, "bus.sock"), "--type", "4", "--stream-id", "77",
                       "--rate", "50", "--size", "96", "--name", kRaw, "--wait", "10"],
              { stdio: ["ignore", "ignore", fs.openSync(path.join(args.out, "pub.stderr"), "w")] });
  pubSpeed = spawn(pubBin, ["--bus", path.join(args.out, "bus.sock"), "--type", "4", "--stream-id", "78",
                            "--rate", "40", "--size", "8", "--name", kSpeed, "--encoding", "struct",
                            "--layout", "f32 v; u32 n", "--units", "m/s; ", "--wait", "10"],
                   { stdio: ["ignore", "ignore", fs.openSync(path.join(args.out, "pub-speed.stderr"), "w")] });
  pubLossy = spawn(pubBin, ["--bus", path.join(args.out, "bus.sock"), "--type", "4", "--stream-id", "79",
                            "--rate", "2000", "--size", "8", "--slots", "64", "--name", kLossy,
                            "--encoding", "struct", "--layout", "u32 a; u32 b", "--wait", "10"],
                   { stdio: ["ignore", "ignore", fs.openSync(path.join(args.out, "pub-lossy.stderr"), "w")] });

  const origin = `http://127.0.0.1:${bridge.port}`;
  context = await launchChromium(executablePath, args.out);
  const consoleErrors = [];
  const offOrigin = [];
  context.on("request", (r) => {
    if (!r.url().startsWith(`${origin}/`)) offOrigin.push(r.url());
  });
  const watch = (tab) => {
    tab.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
    tab.on("pageerror", (e) => consoleErrors.push(String(e)));
    tab.on("websocket", (ws) => {
      if (ws.url() !== `ws://127.0.0.1:${bridge.port}/`) offOrigin.push(ws.url());
    });
  };
  const tab = context.pages()[0] ?? await context.newPage();
  watch(tab);
  await tab.setViewportSize({ width: 1400, height: 800 });
  await tab.goto(`${origin}/`);

  // Streams: every stream, each with a full 2 s of rate.
  await tab.waitForFunction((names) => {
    const s = window.quorlPage?.state();
    if (!s || s.connection !== "connected") return false;
    return names.every((n) => {
      const row = s.streams.find((x) => x.topic === n);
      return row && row.rate !== null && row.rateToUs - row.rateFromUs >= 1.9e6;
    });
  }, [...kDemo, kRaw, kSpeed, kLossy], { timeout: 20000 }).catch(async () => {
    fail(`the stream table did not fill in 20 s: ${JSON.stringify(await tab.evaluate(() => window.quorlPage?.state().streams))} ${consoleErrors}`);
  });
  const streams = (await tab.evaluate(() => window.quorlPage.state())).streams;
  const tableText = await tab.locator("#streams tbody").innerText();
  for (const n of [...kDemo, kRaw, kSpeed, kLossy]) check(tableText.includes(n), `the table does not show ${n}`);
  check(streams.find((s) => s.topic === kRaw)?.encoding === "raw", `${kRaw} is not shown as raw`);
  check(streams.find((s) => s.topic === "demo/log")?.encoding === "text", "demo/log is not text");
  check(/u32 counter/.test(streams.find((s) => s.topic === "demo/samples")?.layout ?? ""),
        "demo/samples has no layout");
  // The producer column: the demo's streams are the daemon's own (its
  // process, program quorl-demo); test/raw is quorl-pub's, another process.
  const producerCells = await tab.evaluate(() => Object.fromEntries([...document.querySelectorAll("#streams tbody tr")]
    .map((tr) => [tr.dataset.topic, tr.children[3].textContent])));
  for (const n of kDemo) {
    const row = streams.find((s) => s.topic === n);
    check(row?.program === "quorl-demo" && row?.pid === String(demo.child.pid) &&
          producerCells[n] === `quorl-demo (${demo.child.pid})`,
          `${n}: the producer column shows ${JSON.stringify(producerCells[n])}, the state ${row?.program} ${row?.pid}, not the demo (${demo.child.pid})`);
  }
  const rawRowState = streams.find((s) => s.topic === kRaw);
  check(rawRowState?.pid === String(pub.pid) && rawRowState?.program !== "" &&
        producerCells[kRaw] === `${rawRowState?.program} (${pub.pid})`,
        `${kRaw}: the producer column shows ${JSON.stringify(producerCells[kRaw])}, not quorl-pub's pid ${pub.pid}`);
  // Sorting by rate puts the fastest stream (test/lossy, 2 kHz) first.
  await tab.click('#streams th[data-key="rate"]');
  await tab.click('#streams th[data-key="rate"]');
  check((await tab.locator("#streams tbody tr").first().getAttribute("data-topic")) === kLossy,
        `sorted by rate (descending), ${kLossy} is not first`);
  await tab.fill("#stream-filter", "rec");
  check((await tab.locator("#streams tbody tr").count()) === 1, "the filter 'rec' leaves other rows");
  await tab.fill("#stream-filter", "");
  await tab.screenshot({ path: path.join(args.out, "page-streams.png") });

  // Plots: click demo/samples' counter in the table.
  await tab.click('#streams .field[data-topic="demo/samples"][data-field="counter"]');
  await tab.click('#tabs button[data-view="plots"]');
  await tab.waitForFunction(() => window.quorlPage.series("demo/samples", "counter")?.t.length >= 500,
                            null, { timeout: 15000 });
  // Another struct field of a second stream, through the search box.
  await tab.click("#add-plot");
  await tab.fill("#field-search", "demo/records fill[3]");
  await tab.dispatchEvent("#field-search", "change");
  await tab.waitForFunction(() => window.quorlPage.series("demo/records", "fill[3]")?.t.length >= 100,
                            null, { timeout: 15000 });
  await tab.fill("#field-search", `${kSpeed} v`);
  await tab.dispatchEvent("#field-search", "change");
  await tab.waitForFunction((t) => window.quorlPage.series(t, "v")?.t.length >= 10, kSpeed,
                            { timeout: 15000 });
  await tab.selectOption("#window", "10");
  const plotted = await tab.evaluate(() => ({
    samples: window.quorlPage.series("demo/samples", "counter", 500),
    records: window.quorlPage.series("demo/records", "fill[3]", 100),
    speed: window.quorlPage.series("test/speed", "v", 100),
    state: window.quorlPage.state(),
    hash: location.hash,
  }));
  check(JSON.stringify(plotted.state.plots.map((p) => p.map((s) => `${s.topic} ${s.field}`))) ===
        JSON.stringify([["demo/samples counter"], ["demo/records fill[3]", `${kSpeed} v`]]),
        `plots: ${JSON.stringify(plotted.state.plots)}`);
  check(JSON.stringify(plotted.state.plotUnits) === '["","m/s"]', `units on the axes: ${plotted.state.plotUnits}`);
  // Only what the plots view shows is subscribed: plotted streams and the log.
  const subscribed = plotted.state.streams.filter((s) => s.subscribed).map((s) => s.topic).sort();
  check(JSON.stringify(subscribed) === JSON.stringify(["demo/log", "demo/records", "demo/samples", kSpeed]),
        `subscribed in the plots view: ${subscribed}`);
  check((await tab.locator("#plots canvas").count()) === 2, "not two plot canvases");
  await tab.waitForTimeout(300);  // a few frames drawn with the 10 s window
  await tab.screenshot({ path: path.join(args.out, "page-plots.png") });

  // A link to the page brings its plots and window back.
  const second = await context.newPage();
  watch(second);
  await second.setViewportSize({ width: 1200, height: 700 });
  await second.goto(`${origin}/${plotted.hash}`);
  await second.waitForFunction(() => window.quorlPage.series("demo/records", "fill[3]")?.t.length > 10,
                               null, { timeout: 15000 });
  const shared = await second.evaluate(() => window.quorlPage.state());
  check(JSON.stringify(shared.plots.map((p) => p.map((s) => s.field))) === '[["counter"],["fill[3]","v"]]' &&
        shared.windowS === 10 && shared.view === "plots", `the shared link shows ${JSON.stringify(shared.plots)}`);
  await second.close();

  // Losses: with the daemon stopped for 0.6 s, test/lossy's ring (64
  // packets, 32 ms at 2 kHz) overflows by about 1 000 packets; the table
  // counts what the bridge reported and its plot marks them on the time
  // axis, in the stall's time. (Under load it may lose a few on its own.)
  await tab.click("#add-plot");
  await tab.fill("#field-search", `${kLossy} a`);
  await tab.dispatchEvent("#field-search", "change");
  await tab.waitForFunction((t) => window.quorlPage.series(t, "a")?.t.length >= 100, kLossy, { timeout: 15000 });
  const stallFromUs = Date.now() * 1000;
  process.kill(demo.child.pid, "SIGSTOP");
  await new Promise((r) => setTimeout(r, 600));
  process.kill(demo.child.pid, "SIGCONT");
  const stallToUs = Date.now() * 1000;
  const inStall = ([us]) => us >= stallFromUs - 0.5e6 && us <= stallToUs + 3e6;
  await tab.waitForFunction(([from, to]) => (window.quorlPage.state().plotLosses[2] ?? [])
    .filter(([us]) => us >= from && us <= to).reduce((n, [, c]) => n + c, 0) >= 500,
                            [stallFromUs - 0.5e6, stallToUs + 3e6], { timeout: 15000 }).catch(() => {});
  const afterStall = await tab.evaluate(() => window.quorlPage.state());
  const pageLost = afterStall.streams.find((s) => s.topic === kLossy).lost;
  const marks = afterStall.plotLosses[2] ?? [];
  const stallLost = marks.filter(inStall).reduce((n, [, c]) => n + c, 0);
  check(stallLost >= 500 && pageLost >= stallLost,
        `${kLossy}: ${stallLost} losses marked in the stall (${stallFromUs} to ${stallToUs}), ${pageLost} in all: ${JSON.stringify(marks)}`);
  check((afterStall.plotLosses[0] ?? []).length === 0, "demo/samples's plot has loss marks of another stream");
  await tab.screenshot({ path: path.join(args.out, "page-losses.png"), fullPage: true });

  // Pause holds the time axis still; back scrolls it through what the page
  // holds beyond the window (once it holds 2 s more); resume follows again.
  await tab.waitForFunction(() => Number(document.getElementById("back").max) >= 2, null, { timeout: 15000 });
  const range = () => tab.evaluate(() => window.quorlPage.state().shownRange);
  const frames = () => tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await tab.click("#pause");
  await frames();
  const held = await range();
  await tab.waitForTimeout(300);
  await frames();
  check(JSON.stringify(await range()) === JSON.stringify(held), "paused, the time axis moved");
  await tab.locator("#back").fill("2");
  await frames();
  const back = await range();
  check(Math.abs(held[1] - back[1] - 2e6) < 1 && Math.abs(back[1] - back[0] - 10e6) < 1,
        `2 s back shows ${back}, paused at ${held}`);
  await tab.click("#pause");
  const follows = await tab.waitForFunction((end) => window.quorlPage.state().shownRange[1] > end, held[1],
                                            { timeout: 10000 }).then(() => true, () => false);
  check(follows, "resumed, the time axis does not follow");

  // Log: newest at the bottom; the filter keeps matching lines only.
  await tab.click('#tabs button[data-view="log"]');
  await tab.waitForFunction(() => document.querySelectorAll("#log div").length >= 20, null, { timeout: 10000 });
  const lastLine = await tab.locator("#log div").last().innerText();
  await tab.fill("#log-filter", "log 1");
  const filtered = await tab.locator("#log div").allInnerTexts();
  check(filtered.length > 0 && filtered.every((l) => l.includes("log 1")), "the log filter lets other lines through");
  await tab.fill("#log-filter", "");
  // Scrolled up, the log holds still and says so.
  await tab.evaluate(() => { document.getElementById("log").scrollTop = 0; });
  await tab.waitForFunction(() => !document.getElementById("log-paused").hidden, null, { timeout: 5000 });
  await tab.evaluate(() => { const l = document.getElementById("log"); l.scrollTop = l.scrollHeight; });
  await tab.screenshot({ path: path.join(args.out, "page-log.png") });

  // Raw: the size and the first bytes of the last packet.
  await tab.click('#tabs button[data-view="raw"]');
  await tab.waitForFunction((n) => [...document.querySelectorAll("#raw tbody tr")]
    .some((r) => r.cells[0]?.textContent === n && r.cells[3]?.textContent.length > 0), kRaw, { timeout: 10000 });
  const rawRow = await tab.evaluate((n) => [...document.querySelectorAll("#raw tbody tr")]
    .map((r) => [...r.cells].map((c) => c.textContent)).find((c) => c[0] === n), kRaw);
  await tab.screenshot({ path: path.join(args.out, "page-raw.png") });

  // The screenshots are pictures of something.
  for (const name of ["streams", "plots", "losses", "log", "raw"]) {
    const file = path.join(args.out, `page-${name}.png`);
    const colours = await nonBlank(context, file);
    check(colours >= 8, `${file} looks blank (${colours} colours)`);
  }

  await context.close();
  context = null;
  await stop(pub);
  await stop(pubSpeed);
  await stop(pubLossy);
  pub = pubSpeed = pubLossy = null;
  const bridgeExit = await stop(bridge.child);
  await stop(demo.child);
  if (bridgeExit !== 0) fail(`quorl-bridge exited with ${bridgeExit}`);

  check(consoleErrors.length === 0, `console errors: ${consoleErrors.join("; ")}`);
  check(offOrigin.length === 0, `requests off the bridge's origin: ${offOrigin.join(", ")}`);

  // The bridge's JSONL: every packet it got, as quorl-recv prints them.
  const lines = fs.readFileSync(bridge.jsonl, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  const packets = lines.filter((l) => l.name && !("lost" in l));
  for (const s of streams) {
    const n = packets.filter((p) => p.name === s.topic && utcMicros(p.t_utc) > s.rateFromUs &&
                                    utcMicros(p.t_utc) <= s.rateToUs).length;
    const recvRate = n / ((s.rateToUs - s.rateFromUs) / 1e6);
    check(Math.abs(s.rate - recvRate) <= 0.1 * recvRate,
          `${s.topic}: the page's rate ${s.rate.toFixed(1)}/s, the JSONL's ${recvRate.toFixed(1)}/s`);
  }
  // Plotted values: those of the packets at the same robot times (several
  // packets may share a microsecond).
  const atTime = (name) => {
    const m = new Map();
    for (const p of packets) {
      if (p.name !== name || !p.fields) continue;
      const t = utcMicros(p.t_utc);
      if (!m.has(t)) m.set(t, []);
      m.get(t).push(p.fields);
    }
    return m;
  };
  for (const [name, pick, series] of [["demo/samples", (f) => f.counter, plotted.samples],
                                      ["demo/records", (f) => f.fill[3], plotted.records],
                                      [kSpeed, (f) => f.v, plotted.speed]]) {
    const at = atTime(name);
    let bad = 0;
    series.t.forEach((t, i) => {
      if (!(at.get(t) ?? []).some((f) => pick(f) === series.v[i])) ++bad;
    });
    check(series.t.length > 0 && bad === 0, `${name}: ${bad} of ${series.t.length} plotted samples differ from the JSONL`);
  }
  // The page's loss count is a total the bridge reported.
  const lossTotals = lines.filter((l) => l.name === kLossy && "lost" in l).map((l) => l.lost_total);
  check(lossTotals.includes(pageLost), `${kLossy}: the page says ${pageLost} lost, the JSONL's totals are ${lossTotals}`);
  // The counter runs up by one per packet: no sample lost or doubled.
  const steps = plotted.samples.v.slice(1).map((v, i) => v - plotted.samples.v[i]);
  check(steps.every((d) => d === 1), "demo/samples counter does not run up by one");
  // The log's newest line and the raw packet are those the bridge received.
  const logTexts = packets.filter((p) => p.name === "demo/log").map((p) => Buffer.from(p.payload, "base64").toString("utf8").replace(/\n$/, ""));
  check(logTexts.some((t) => lastLine.endsWith(t)), `the log's last line is not a demo/log packet: ${lastLine}`);
  const rawPackets = packets.filter((p) => p.name === kRaw).map((p) => Buffer.from(p.payload, "base64"));
  check(rawRow && rawPackets.some((b) => String(b.length) === rawRow[1] &&
                                    rawRow[3] === `${[...b.subarray(0, 64)].map((x) => x.toString(16).padStart(2, "0")).join(" ")} …`),
        `the raw view shows ${JSON.stringify(rawRow)}, no such packet of ${kRaw}`);

  if (problems.length) fail(problems.join("\n  "));
  console.log(`page: ${streams.length} streams, rates within 10 % of the JSONL; ${plotted.samples.t.length} + ` +
              `${plotted.records.t.length} + ${plotted.speed.t.length} plotted samples equal to it; screenshots in ${args.out}`);
  console.log("1 passed, 0 failed");
} catch (e) {
  fail(e.stack ?? String(e));
} finally {
  if (context) await context.close().catch(() => {});
  for (const p of [pub, pubSpeed, pubLossy]) if (p) p.kill("SIGKILL");
  stopAll();
}
