// The bridge's page for a fleet, in Debian's chromium (playwright-core): two
// demo daemons, each with quorl-uplink into one nats-server (Debian's, with
// JetStream, on loopback ports of its own choosing), and quorl-bridge --nats
// reading them back. The page's header must name the NATS server and both
// robots, its table must list each robot's streams under the robot's name,
// each with that robot's daemon as its producer; no console error, no request
// off the bridge's origin, a screenshot that is not blank.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import {
  fail, parseArgs, skipIfSanitized, sleep, spawnTracked, startDemo, startWith, stop, stopAll,
} from "./bridge_common.mjs";
import { chromiumOnPath, launchChromium, nonBlank } from "./browser_common.mjs";

const args = parseArgs(process.argv);
if (!args.uplink) fail("missing --uplink");
skipIfSanitized(args, "the fleet page test in Chromium");
setTimeout(() => fail("the test took more than 100 s"), 100000).unref();

const kRobots = ["r1", "r2"];
const kDemo = ["demo/flags", "demo/frames", "demo/log", "demo/records", "demo/samples"];

function natsServerBinary() {
  for (const f of ["/usr/sbin/nats-server", "/usr/bin/nats-server"]) {
    try {
      fs.accessSync(f, fs.constants.X_OK);
      return f;
    } catch {}
  }
  try {
    return execFileSync("sh", ["-c", "command -v nats-server"], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}

const httpGet = (port, what) => new Promise((resolve) => {
  const req = http.get({ host: "127.0.0.1", port, path: what, timeout: 2000 }, (res) => {
    let body = "";
    res.on("data", (d) => { body += d; });
    res.on("end", () => resolve(body));
  });
  req.on("error", () => resolve(""));
  req.on("timeout", () => { req.destroy(); resolve(""); });
});

// nats-server with JetStream, its client and monitoring ports picked by
// itself (tests run at once never race for one) and told in its ports file;
// resolves once it answers healthy.
async function startNats() {
  const bin = natsServerBinary();
  if (!bin) fail("no nats-server (scripts/install-deps.sh installs it)");
  const dir = path.join(args.out, "nats");
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, "ports"), { recursive: true });
  const child = spawnTracked([bin, "-js", "-a", "127.0.0.1", "-p", "-1", "-m", "-1",
                              "--ports_file_dir", path.join(dir, "ports"), "-sd", path.join(dir, "store"),
                              "-n", "n0", "-l", path.join(dir, "server.log")], "nats-server", args.out);
  const log = () => {
    try { return fs.readFileSync(path.join(dir, "server.log"), "utf8").slice(-2000); } catch { return ""; }
  };
  let port = 0, monitor = 0;
  for (let i = 0; i < 1500 && child.exitCode === null; ++i) {
    for (const f of fs.readdirSync(path.join(dir, "ports"))) {
      const text = fs.readFileSync(path.join(dir, "ports", f), "utf8");
      if (!text.includes("}")) continue;  // not all written yet
      const ports = JSON.parse(text);
      port = Number(/:(\d+)$/.exec(ports.nats?.[0] ?? "")?.[1] ?? 0);
      monitor = Number(/:(\d+)$/.exec(ports.monitoring?.[0] ?? "")?.[1] ?? 0);
    }
    if (port && monitor && (await httpGet(monitor, "/healthz")).includes('"ok"')) {
      return { child, url: `nats://127.0.0.1:${port}`, monitor };
    }
    await sleep(10);
  }
  fail(`nats-server did not come up healthy in 15 s: ${log()}`);
}

// A robot: the demo daemon on a card of its own (its own SenderID) and bus,
// and its uplink.
async function startRobot(name, senderId, url) {
  const card = path.join(args.out, `card-${name}`);
  fs.rmSync(card, { recursive: true, force: true });
  fs.cpSync(args.card, card, { recursive: true });
  const cfg = path.join(card, "config/wavelan.cfg");
  fs.writeFileSync(cfg, fs.readFileSync(cfg, "utf8").replace("SenderID = 1;", `SenderID = ${senderId};`));
  fs.mkdirSync(path.join(args.out, `bus-${name}`), { recursive: true });
  const demo = await startDemo(args, { card, bus: path.join(args.out, `bus-${name}`, "bus.sock"),
                                       name: `quorl-${name}` });
  const uplink = spawnTracked([args.uplink, "--robot", name, "--port", String(demo.port), "--nats", url],
                              `uplink-${name}`, args.out);
  return { name, demo, uplink };
}

let context = null;
const problems = [];
const check = (ok, what) => { if (!ok) problems.push(what); };

try {
  const executablePath = chromiumOnPath();
  if (!executablePath) fail("no chromium on PATH (scripts/install-deps.sh installs it)");
  const nats = await startNats();
  const robots = [];
  for (const [i, name] of kRobots.entries()) robots.push(await startRobot(name, i + 1, nats.url));
  // The bridge reads a stream that is there: the uplinks make it.
  const stored = async () => {
    try { return JSON.parse(await httpGet(nats.monitor, "/jsz?streams=true")).messages ?? 0; } catch { return 0; }
  };
  for (let i = 0; i < 1500 && (await stored()) <= 200; ++i) await sleep(20);
  if ((await stored()) <= 200) {
    fail(`the uplinks stored ${await stored()} messages in 30 s: ${kRobots.map((r) =>
      fs.readFileSync(path.join(args.out, `uplink-${r}.stderr`), "utf8").slice(-500)).join("; ")}`);
  }
  const [bridge, m] = await startWith(
    [args.bridge, "--nats", nats.url, "--since", "1h", "--ws-port", "0", "--bind", "127.0.0.1"],
    /^quorl-bridge: listening on ws:\/\/127\.0\.0\.1:(\d+)$/, "bridge", args.out);
  const origin = `http://127.0.0.1:${m[1]}`;

  context = await launchChromium(executablePath, args.out);
  const consoleErrors = [];
  const offOrigin = [];
  context.on("request", (r) => { if (!r.url().startsWith(`${origin}/`)) offOrigin.push(r.url()); });
  const tab = context.pages()[0] ?? await context.newPage();
  tab.on("console", (msg) => { if (msg.type() === "error") consoleErrors.push(msg.text()); });
  tab.on("pageerror", (e) => consoleErrors.push(String(e)));
  tab.on("websocket", (ws) => { if (ws.url() !== `ws://127.0.0.1:${m[1]}/`) offOrigin.push(ws.url()); });
  await tab.setViewportSize({ width: 1400, height: 800 });
  await tab.goto(`${origin}/`);

  // Every robot's demo streams, named: a loaded machine may take a while to
  // start two daemons, their uplinks and the bridge's consumer.
  const topics = kRobots.flatMap((r) => kDemo.map((n) => `${r}/${n}`));
  await tab.waitForFunction((want) => {
    const s = window.quorlPage?.state();
    return s?.connection === "connected" && want.every((t) => s.streams.some((x) => x.topic === t));
  }, topics, { timeout: 45000 }).catch(async () => {
    const seen = await tab.evaluate(() => window.quorlPage?.state().streams.map((x) => x.topic));
    const logs = ["bridge", ...kRobots.map((r) => `uplink-${r}`)]
      .map((n) => `${n}: ${fs.readFileSync(path.join(args.out, `${n}.stderr`), "utf8").slice(-500)}`);
    fail(`the page did not list ${topics.join(", ")} in 45 s; it lists ${JSON.stringify(seen)}\n  ${logs.join("\n  ")}`);
  });
  // The header: the fleet, its server and both robots (drawn a few times a
  // second).
  const want = `${nats.url} · 2 robots: r1, r2`;
  const header = await tab.waitForFunction((w) => document.getElementById("source").textContent === w, want,
                                           { timeout: 5000 }).then(() => true, () => false);
  const label = await tab.locator("#source-label").innerText();
  const source = await tab.locator("#source").innerText();
  check(header && label === "fleet", `the header says "${label}: ${source}", not "fleet: ${want}"`);
  const state = await tab.evaluate(() => window.quorlPage.state());
  check(state.serverInfo?.metadata?.nats === nats.url, `serverInfo's metadata: ${JSON.stringify(state.serverInfo?.metadata)}`);
  // Each robot's streams are its own daemon's.
  for (const r of robots) {
    for (const n of kDemo) {
      const row = state.streams.find((x) => x.topic === `${r.name}/${n}`);
      check(row?.program === "quorl-demo" && row?.pid === String(r.demo.child.pid),
            `${r.name}/${n}: producer ${row?.program} ${row?.pid}, not ${r.name}'s daemon (${r.demo.child.pid})`);
    }
  }
  const shot = path.join(args.out, "page-fleet.png");
  await tab.screenshot({ path: shot });
  const colours = await nonBlank(context, shot);
  check(colours >= 8, `${shot} looks blank (${colours} colours)`);

  await context.close();
  context = null;
  const bridgeExit = await stop(bridge);
  check(bridgeExit === 0, `quorl-bridge exited with ${bridgeExit}`);
  for (const r of robots) {
    await stop(r.uplink);
    await stop(r.demo.child);
  }
  await stop(nats.child);
  check(consoleErrors.length === 0, `console errors: ${consoleErrors.join("; ")}`);
  check(offOrigin.length === 0, `requests off the bridge's origin: ${offOrigin.join(", ")}`);
  if (problems.length) fail(problems.join("\n  "));
  console.log(`fleet page: "${label}: ${source}", ${topics.length} streams with their robots' producers; screenshot ${shot}`);
  console.log("1 passed, 0 failed");
} catch (e) {
  fail(e.stack ?? String(e));
} finally {
  if (context) await context.close().catch(() => {});
  stopAll();
}
