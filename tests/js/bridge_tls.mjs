// The bridge's page over https in Debian's chromium (playwright-core): the
// demo daemon, quorl-bridge with --tls-cert and --tls-key (a certificate
// for 127.0.0.1 made here with the openssl command, signed by a CA of the
// test's own), and a browser that trusts exactly that server key
// (--ignore-certificate-errors-spki-list), nothing else. The page must
// connect over wss:// to the same origin and list every demo stream with a
// rate; plain http:// on the same port must get no page.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { fail, parseArgs, skipIfSanitized, startDemo, startWith, stop, stopAll } from "./bridge_common.mjs";
import { chromiumOnPath } from "./browser_common.mjs";

const args = parseArgs(process.argv);
skipIfSanitized(args, "the https page test in Chromium");
setTimeout(() => fail("the test took more than 80 s"), 80000).unref();

const kDemo = ["demo/flags", "demo/frames", "demo/log", "demo/records", "demo/samples"];

// A CA and a server certificate for 127.0.0.1 in dir; the server's files.
function makeCertificates(dir) {
  const run = (...a) => execFileSync("openssl", a, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  const key = (name) => run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-out", `${name}.key`);
  key("ca");
  run("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=quorl test CA",
      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  key("server");
  run("req", "-new", "-key", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  fs.writeFileSync(path.join(dir, "server.ext"),
                   "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
      "-days", "2", "-extfile", "server.ext", "-out", "server.pem");
  return { cert: path.join(dir, "server.pem"), key: path.join(dir, "server.key") };
}

// What plain http:// on the TLS port gets: the status, or the error.
function plainGet(port) {
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/", timeout: 5000 }, (res) => {
      res.resume();
      resolve(`status ${res.statusCode}`);
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", (e) => resolve(`error ${e.code ?? e.message}`));
  });
}

let context = null;
let profile = null;
try {
  const executablePath = chromiumOnPath();
  if (!executablePath) fail("no chromium on PATH (scripts/install-deps.sh installs it)");
  const certDir = fs.mkdtempSync(path.join(args.out, "certs-"));
  const files = makeCertificates(certDir);
  const spki = crypto.createHash("sha256")
    .update(new crypto.X509Certificate(fs.readFileSync(files.cert))
      .publicKey.export({ type: "spki", format: "der" }))
    .digest("base64");

  const demo = await startDemo(args);
  const [bridgeChild, m] = await startWith(
    [args.bridge, "--port", String(demo.port), "--ws-port", "0", "--bind", "127.0.0.1",
     "--tls-cert", files.cert, "--tls-key", files.key],
    /^quorl-bridge: listening on wss:\/\/127\.0\.0\.1:(\d+)$/, "bridge", args.out);
  const port = Number(m[1]);
  const origin = `https://127.0.0.1:${port}`;

  const plain = await plainGet(port);
  if (plain.startsWith("status")) fail(`plain http:// on the TLS port got an answer: ${plain}`);

  const { chromium } = await import("playwright-core");
  profile = fs.mkdtempSync(path.join(args.out, "chromium-profile-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           `--ignore-certificate-errors-spki-list=${spki}`],
  });
  const tab = context.pages()[0] ?? await context.newPage();
  const errors = [];
  const sockets = [];
  tab.on("console", (msg) => { if (msg.type() === "error") errors.push(msg.text()); });
  tab.on("pageerror", (e) => errors.push(String(e)));
  tab.on("websocket", (ws) => sockets.push(ws.url()));
  await tab.goto(`${origin}/`).catch((e) => fail(`chromium could not load ${origin}/: ${e.message}`));
  await tab.waitForFunction((names) => {
    const s = window.quorlPage?.state();
    if (!s || s.connection !== "connected") return false;
    return names.every((n) => s.streams.find((x) => x.topic === n)?.rate > 0);
  }, kDemo, { timeout: 20000 }).catch(async () => {
    fail(`the page over https did not list the demo's streams in 20 s: ${JSON.stringify(
      await tab.evaluate(() => window.quorlPage?.state()))} ${errors}`);
  });
  const problems = [];
  if (sockets.length === 0 || !sockets.every((u) => u === `wss://127.0.0.1:${port}/`)) {
    problems.push(`the page's WebSockets: ${JSON.stringify(sockets)}`);
  }
  if (errors.length) problems.push(`console errors: ${errors.join("; ")}`);
  await tab.screenshot({ path: path.join(args.out, "page-https.png") });
  await context.close();
  context = null;
  const bridgeExit = await stop(bridgeChild);
  if (bridgeExit !== 0) problems.push(`quorl-bridge exited with ${bridgeExit}`);
  await stop(demo.child);
  if (problems.length) fail(problems.join("\n"));
  console.log(`OK: the page over ${origin} (wss) shows ${kDemo.length} demo streams; plain http got ${plain}`);
} catch (e) {
  fail(e.stack ?? String(e));
} finally {
  if (context) await context.close().catch(() => {});
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  stopAll();
}
