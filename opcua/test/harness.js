"use strict";
// What the gateway's suites start: plc web --sim (the PLC on simulated time,
// paced at its scan period) and the gateway program itself, each a process
// of its own on loopback, stopped by the suite; and an OPC UA client session.

const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const net = require("node:net");
const path = require("node:path");
const fs = require("node:fs");
const os = require("node:os");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");

const REPO = path.resolve(__dirname, "..", "..");
const GATEWAY = path.join(__dirname, "..", "conveyor-plc-opcua.js");
const START_TIMEOUT_MS = 60000;

// Scratch folders (PKI, service state) made here go when the suite's process ends.
const scratch = [];
function scratchDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  scratch.push(dir);
  return dir;
}
process.on("exit", () => {
  for (const dir of scratch) fs.rmSync(dir, { recursive: true, force: true });
});

function libraryArgs() {
  const lib = process.env.PLC_LIB || path.join(REPO, "build", "lib", "libconveyor_plc.so");
  const vars = process.env.PLC_VARS || path.join(path.dirname(lib), "conveyor_plc_vars.json");
  return ["--lib", lib, "--vars", vars];
}

// Starts a process and resolves with the first match of re on its output.
function startProcess(command, args, re, env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(command, args, { cwd: REPO, env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let done = false;
    const timer = setTimeout(() => finish(new Error(`${args.join(" ")} did not start:\n${out}`)), START_TIMEOUT_MS);
    function finish(err, m) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (err) {
        proc.kill("SIGKILL");
        reject(err);
      } else {
        resolve({ proc, match: m, output: () => out });
      }
    }
    const onData = (chunk) => {
      out += chunk;
      const m = re.exec(out);
      if (m) finish(null, m);
    };
    proc.stdout.setEncoding("utf8").on("data", onData);
    proc.stderr.setEncoding("utf8").on("data", onData);
    proc.on("exit", (code) => finish(new Error(`${args.join(" ")} exited with ${code}:\n${out}`)));
  });
}

function stopProcess(p, signal = "SIGINT") {
  if (!p || p.proc.exitCode !== null || p.proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => p.proc.kill("SIGKILL"), 30000);
    p.proc.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    p.proc.kill(signal);
  });
}

// plc web --sim on loopback (port 0: a free one, unless given).
async function startWeb(port = 0, env = {}) {
  const p = await startProcess(path.join(REPO, "scripts", "plc"),
    ["web", "--sim", "--port", String(port), ...libraryArgs()], /serving (http:\/\/127\.0\.0\.1:(\d+))\//, env);
  return { ...p, url: p.match[1], port: Number(p.match[2]) };
}

// conveyor-plcd with its HTTP front-end and its Modbus server on loopback, a state
// folder of its own; null where PLCD names no program with --http.
function plcdAvailable() {
  const exe = process.env.PLCD;
  if (!exe || !fs.existsSync(exe)) return false;
  const { spawnSync } = require("node:child_process");
  const r = spawnSync(exe, ["--help"], { encoding: "utf8", timeout: 30000 });
  return /--http/.test((r.stdout || "") + (r.stderr || ""));
}

// A real-time scan where the suite may ask for one (root), as the service's
// own suites do: the lamp's timer runs on the wall clock, and a scan that a
// loaded machine makes miss its ticks counts fewer cycles in a flash.
const PLCD_SCHEDULING = process.getuid && process.getuid() === 0 ? ["--rt-priority", "10"] : [];

async function startPlcd(port = 0, state = null) {
  state = state || scratchDir("plc-opcua-plcd-");
  const env = { PLC_WEB_TOKEN: "" };
  const p = await startProcess(process.env.PLCD, ["--state-dir", path.join(state, "state"), "--modbus", "127.0.0.1:0",
                                                  "--http", `127.0.0.1:${port}`, ...PLCD_SCHEDULING],
                               /Modbus TCP listening on 127\.0\.0\.1:(\d+)[\s\S]*HTTP listening on (http:\/\/127\.0\.0\.1:(\d+))\//, env);
  return { ...p, url: p.match[2], port: Number(p.match[3]), modbusPort: Number(p.match[1]), state };
}

// The PLC's servers the gateway is tried against: start(port) starts one.
function plcServers() {
  const servers = [{ name: "plc web --sim", start: (port) => startWeb(port) }];
  if (plcdAvailable()) {
    let state = null;
    servers.push({ name: "conveyor-plcd --http", start: async (port) => {
      const p = await startPlcd(port, state);
      state = p.state;
      return p;
    } });
  } else {
    process.stderr.write("note: PLCD names no conveyor-plcd with --http; the gateway is tried on plc web alone\n");
  }
  return servers;
}

// Coils read by an independent Modbus client (Debian's python3-pymodbus,
// which belongs to /usr/bin/python3): the list of values, or null where
// pymodbus cannot be imported.
function readCoils(port, address, count) {
  const { spawnSync } = require("node:child_process");
  const script = `
import sys
try:
    from pymodbus.client import ModbusTcpClient
except ImportError:
    sys.exit(77)
c = ModbusTcpClient("127.0.0.1", port=${port}, timeout=5)
if not c.connect():
    sys.exit("no connection")
r = c.read_coils(${address}, count=${count}, slave=1)
c.close()
if r.isError():
    sys.exit(str(r))
print(",".join("1" if b else "0" for b in r.bits[:${count}]))
`;
  const r = spawnSync("/usr/bin/python3", ["-c", script], { encoding: "utf8", timeout: 30000 });
  if (r.status === 77) return null;
  if (r.status !== 0) throw new Error(`Modbus read failed: ${r.stderr}`);
  return r.stdout.trim().split(",").map((b) => b === "1");
}

// Listens on port (0: one the kernel picks) of loopback and closes again:
// the port, or null where it is taken.
function probePort(port) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", (e) => (e.code === "EADDRINUSE" || e.code === "EACCES" ? resolve(null) : reject(e)));
    s.listen(port, "127.0.0.1", () => {
      const bound = s.address().port;
      s.close(() => resolve(bound));
    });
  });
}

// The start of the ephemeral range, from which the kernel takes both the
// ports it hands out for port 0 and the source ports of outgoing connections.
function ephemeralLow() {
  try {
    return Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "ascii").trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}

// A loopback port free now, for a server that is told its port. It lies
// below the ephemeral range where there is room: a port from that range may
// be taken, between this probe and the server's bind, as the source port of
// another suite's client (a flood of connections running beside this one),
// while one below it only a server binding it can take.
async function freePort() {
  const low = ephemeralLow();
  if (low - 1024 >= 1024) {
    const from = Math.max(1024, low - 16384);
    for (let k = 0; k < 200; k++) {
      const port = await probePort(from + crypto.randomInt(low - from));
      if (port !== null) return port;
    }
  }
  return probePort(0);
}

// The gateway program on a free port (free on loopback) of bind (default
// loopback), with a PKI folder of its own unless given one.
async function startGateway(apiUrl, extra = [], { env = {}, pki = null, bind = null } = {}) {
  const port = await freePort();
  pki = pki || scratchDir("plc-opcua-pki-");
  const args = [GATEWAY, "--connect", apiUrl, "--port", String(port), "--pki", pki, ...(bind ? ["--bind", bind] : []), ...extra];
  const p = await startProcess(process.execPath, args, /serving (opc\.tcp:\/\/\S+) for/, env);
  return { ...p, endpoint: `opc.tcp://${bind || "127.0.0.1"}:${port}`, pki };
}

// The clients' own certificate, made once a run in a scratch folder (not in
// the user's home, where the client would put it by default).
let sharedClientPki = null;
function clientPki() {
  if (!sharedClientPki) {
    const { OPCUACertificateManager } = require("node-opcua");
    sharedClientPki = new OPCUACertificateManager({ rootFolder: scratchDir("plc-opcua-client-pki-"),
                                                    automaticallyAcceptUnknownCertificate: true });
  }
  return sharedClientPki;
}

async function openSession(endpoint, { securityMode = MessageSecurityMode.None, securityPolicy = SecurityPolicy.None,
                                       user = null, clientCertificateManager = clientPki() } = {}) {
  const client = OPCUAClient.create({
    endpointMustExist: false, securityMode, securityPolicy, clientCertificateManager,
    connectionStrategy: { maxRetry: 2, initialDelay: 200, maxDelay: 1000 }, requestedSessionTimeout: 60000,
  });
  await client.connect(endpoint);
  try {
    const session = await client.createSession(user || undefined);
    return { client, session };
  } catch (err) {
    await client.disconnect();
    throw err;
  }
}

async function closeSession(s) {
  if (!s) return;
  try {
    await s.session.close();
  } catch {
    // the session may be gone with the server
  }
  await s.client.disconnect();
}

// The API's state, and a POST to it, as a host would.
async function apiState(url) {
  const res = await fetch(url + "/api/state");
  return res.json();
}

async function apiPost(url, pathName, body) {
  const res = await fetch(url + pathName, { method: "POST", headers: { "Content-Type": "application/json" },
                                            body: JSON.stringify(body) });
  return { status: res.status, doc: await res.json() };
}

module.exports = { REPO, scratchDir, startWeb, startPlcd, plcdAvailable, plcServers, readCoils, stopProcess, startGateway, openSession, closeSession, apiState, apiPost, freePort };

const { ClientSubscription, ClientMonitoredItem, AttributeIds, TimestampsToReturn } = require("node-opcua-client");

// A monitored item (sampling interval 0: every change) whose notifications
// are taken one at a time, in order, each within a time-out.
async function monitor(session, nodeId) {
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 50, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
  });
  await new Promise((resolve, reject) => {
    sub.once("started", resolve);
    sub.once("internal_error", reject);
  });
  const item = ClientMonitoredItem.create(sub, { nodeId, attributeId: AttributeIds.Value },
    { samplingInterval: 0, queueSize: 1000, discardOldest: false }, TimestampsToReturn.Both);
  const queue = [];
  const waiters = [];
  item.on("changed", (dv) => {
    if (waiters.length) waiters.shift()(dv);
    else queue.push(dv);
  });
  await new Promise((resolve, reject) => {
    item.once("initialized", resolve);
    item.once("err", (m) => reject(new Error(String(m))));
  });
  return {
    next(timeoutMs = 10000) {
      if (queue.length) return Promise.resolve(queue.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          const k = waiters.indexOf(take);
          if (k >= 0) waiters.splice(k, 1);
          reject(new Error(`no notification of ${nodeId} within ${timeoutMs} ms`));
        }, timeoutMs);
        function take(dv) {
          clearTimeout(timer);
          resolve(dv);
        }
        waiters.push(take);
      });
    },
    async close() {
      await sub.terminate();
    },
  };
}

module.exports.monitor = monitor;
