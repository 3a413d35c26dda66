// What the bridge's outside tests share: the demo daemon and quorl-bridge as
// child processes on loopback (ephemeral ports, stopped by their pids), the
// bridge's own JSONL of what it received, and the check that a viewer's
// messages are those packets.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

// Command line: --quorl BIN --bridge BIN --card DIR [--out DIR] [--sanitized]
export function parseArgs(argv) {
  const args = { out: null, sanitized: false };
  for (let i = 2; i < argv.length; ++i) {
    const a = argv[i];
    if (a === "--sanitized") args.sanitized = true;
    else args[a.replace(/^--/, "")] = argv[++i];
  }
  for (const need of ["quorl", "bridge", "card"]) {
    if (!args[need]) fail(`missing --${need}`);
  }
  if (!args.out) args.out = fs.mkdtempSync(path.join(os.tmpdir(), "quorl-bridge-test-"));
  fs.mkdirSync(args.out, { recursive: true });
  return args;
}

export function fail(message) {
  console.error(`FAIL: ${message}`);
  stopAll();
  process.exit(1);
}

// Heavy peer tests run in the release build only.
export function skipIfSanitized(args, what) {
  if (!args.sanitized) return;
  console.log(`SKIPPED: ${what} runs in the release build only (this build has a sanitizer)`);
  process.exit(77);
}

const children = new Set();

export function stopAll() {
  for (const child of children) {
    try {
      process.kill(child.pid, "SIGKILL");
    } catch {}
  }
  children.clear();
}
process.on("exit", stopAll);

// Starts argv with its output in outDir/logName.{stdout,stderr}; the child is
// stopped with the others by stopAll.
export function spawnTracked(argv, logName, outDir) {
  const child = spawn(argv[0], argv.slice(1), {
    stdio: ["ignore", fs.openSync(path.join(outDir, `${logName}.stdout`), "w"),
            fs.openSync(path.join(outDir, `${logName}.stderr`), "w")],
  });
  children.add(child);
  return child;
}

// Starts argv and resolves with [child, the first stdout line matching re].
export function startWith(argv, re, logName, outDir) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
    children.add(child);
    const log = fs.createWriteStream(path.join(outDir, `${logName}.stderr`));
    child.stderr.pipe(log);
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${argv[0]} did not start in 10 s`)), 10000);
    child.on("error", (e) => reject(new Error(`cannot start ${argv[0]}: ${e.message}`)));
    child.on("exit", (code) => reject(new Error(`${argv[0]} exited with ${code} before starting`)));
    lines.on("line", (line) => {
      const m = re.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve([child, m]);
      }
    });
  });
}

// The demo daemon on args.card and args.out/bus.sock, or on another card
// and bus (`name` names its log).
export async function startDemo(args, { card = args.card, bus = path.join(args.out, "bus.sock"),
                                        name = "quorl" } = {}) {
  const [child, m] = await startWith(
    [args.quorl, "--demo", "--card", card, "--port", "0", "--bind", "127.0.0.1", "--bus", bus],
    /^quorl: listening on 127\.0\.0\.1:(\d+)$/, name, args.out);
  return { child, port: Number(m[1]) };
}

export async function startBridge(args, daemonPort, extra = []) {
  const jsonl = path.join(args.out, "bridge.jsonl");
  const [child, m] = await startWith(
    [args.bridge, "--port", String(daemonPort), "--ws-port", "0", "--bind", "127.0.0.1",
     "--jsonl", jsonl, ...extra],
    /^quorl-bridge: listening on ws:\/\/127\.0\.0\.1:(\d+)$/, "bridge", args.out);
  return { child, port: Number(m[1]), jsonl };
}

// SIGTERM, then the exit code (SIGKILL after 5 s).
export function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) {
      children.delete(child);
      resolve(child.exitCode);
      return;
    }
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.removeAllListeners("exit");
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      resolve(code ?? `signal ${signal}`);
    });
    child.kill("SIGTERM");
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The demo's sequence counter of a message: the struct streams' "counter"
// field, the log's "log N:" line.
export function counterOf(json) {
  if (typeof json.counter === "number") return json.counter;
  if (typeof json.message === "string") {
    const m = /^log (\d+):/.exec(json.message);
    if (m) return Number(m[1]);
  }
  return null;
}

// The bridge's JSONL: name -> counter -> line, and the loss lines.
export function readJsonl(file) {
  const byName = new Map();
  const losses = [];
  for (const text of fs.readFileSync(file, "utf8").split("\n")) {
    if (!text) continue;
    const line = JSON.parse(text);
    if ("lost" in line) {
      losses.push(line);
      continue;
    }
    let counter = null;
    if (line.fields) counter = line.fields.counter;
    else if (line.name === "demo/log") {
      const m = /^log (\d+):/.exec(Buffer.from(line.payload, "base64").toString("utf8"));
      if (m) counter = Number(m[1]);
    }
    if (counter === null) continue;
    if (!byName.has(line.name)) byName.set(line.name, new Map());
    byName.get(line.name).set(counter, line);
  }
  return { byName, losses };
}

// Microseconds since the epoch of "2026-12-23T16:01:10.123456Z".
function utcMicros(text) {
  const m = /^(.*)\.(\d{6})Z$/.exec(text);
  return BigInt(Date.parse(`${m[1]}Z`)) * 1000n + BigInt(m[2]);
}

// Each message {topic, stamp (ns, BigInt), json} must be the packet of the
// JSONL with its stream name and counter: the same fields (or log line) and
// the same time. Returns the problems found (at most 10).
export function compareWithJsonl(messages, jsonl) {
  const problems = [];
  for (const m of messages) {
    if (problems.length >= 10) break;
    const counter = counterOf(m.json);
    const line = jsonl.byName.get(m.topic)?.get(counter);
    if (!line) {
      problems.push(`${m.topic} #${counter}: not in the bridge's JSONL`);
      continue;
    }
    if (m.stamp / 1000n !== utcMicros(line.t_utc)) {
      problems.push(`${m.topic} #${counter}: stamp ${m.stamp} ns, JSONL t_utc ${line.t_utc}`);
    }
    if (line.fields) {
      if (JSON.stringify(m.json) !== JSON.stringify(line.fields)) {
        problems.push(`${m.topic} #${counter}: fields differ`);
      }
    } else {
      const text = Buffer.from(line.payload, "base64").toString("utf8").replace(/\n$/, "");
      if (m.json.message !== text || m.json.name !== line.name) {
        problems.push(`${m.topic} #${counter}: log line differs: ${JSON.stringify(m.json)}`);
      }
    }
  }
  return problems;
}

// Per topic: whether the counters of the messages run without a gap.
export function gapsPerTopic(messages) {
  const last = new Map();
  const gaps = [];
  for (const m of messages) {
    const c = counterOf(m.json);
    const prev = last.get(m.topic);
    if (prev !== undefined && c !== prev + 1) gaps.push(`${m.topic}: ${prev} then ${c}`);
    last.set(m.topic, c);
  }
  return gaps;
}

// The browser tests' page, bundled with esbuild from bridge_page.js
// (Foxglove's own client) into outDir, and the file that loads it.
export function bundleBridgePage(outDir) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const bundle = path.join(outDir, "bridge_page.bundle.js");
  execFileSync(path.join(here, "node_modules/.bin/esbuild"),
               [path.join(here, "bridge_page.js"), "--bundle", "--format=iife",
                "--platform=browser", `--outfile=${bundle}`, "--log-level=warning"],
               { stdio: "inherit" });
  const page = path.join(outDir, "bridge_page.html");
  fs.writeFileSync(page, `<!doctype html><meta charset="utf-8"><title>quorl-bridge</title>
<body>loading</body><script src="bridge_page.bundle.js"></script>\n`);
  return page;
}

// Opens the page of bundleBridgePage on the bridge at `port` in the first tab
// of a browser context and waits up to `seconds` for the client's result;
// the tab, the page's errors so far and that result.
export async function runBridgePage(context, page, port, seconds) {
  const tab = context.pages()[0] ?? await context.newPage();
  const pageErrors = [];
  tab.on("pageerror", (e) => pageErrors.push(String(e)));
  await tab.goto(`file://${page}#${port}`);
  await tab.waitForFunction(() => window.bridgeResult, null, { timeout: seconds * 1000 })
    .catch(async () => {
      const partial = await tab.evaluate(() => document.body.innerText);
      fail(`the page did not get its messages in ${seconds} s: ${pageErrors.join("; ")} ${partial}`);
    });
  const result = await tab.evaluate(() => window.bridgeResult);
  return { tab, pageErrors, result };
}
