"use strict";
// The OPC UA gateway's figures against a real conveyor-plcd --http on
// loopback, in one run:
//  1. the service alone for --seconds S: the scan's start lateness (p99, from
//     the /metrics histogram's buckets over the phase);
//  2. latency, 1 client then 10: for each of --changes N changes of drive 1
//     (INPUT_05 forced TRUE/FALSE in turn through the API), from just before
//     the force to each client's data-change notification of OUTPUT_00 (the
//     force's cycle, the event stream's frame, the gateway and the OPC UA
//     publishing interval, whose floor in node-opcua is 50 ms);
//  3. 10 clients each monitoring all 44 variables for S seconds: the
//     gateway's CPU and resident memory, and the scan's lateness p99 again.
//
//   node bench/opcua/gateway_bench.js [--seconds S] [--changes N] [--nice K] [--plcd PATH]
// (--nice: the gateway's niceness, 10 as its unit has it; 0 for none)
// (from the checkout, after npm ci in opcua/ and a build of conveyor-plcd)

const path = require("node:path");
const fs = require("node:fs");
const { parseArgs } = require("node:util");
const h = require(path.join(__dirname, "..", "..", "opcua", "test", "harness.js"));
const { AttributeIds, DataType, ClientSubscription, ClientMonitoredItem, TimestampsToReturn } =
  require(path.join(__dirname, "..", "..", "opcua", "node_modules", "node-opcua-client"));

const { values: opts } = parseArgs({ options: { seconds: { type: "string" }, changes: { type: "string" },
                                                nice: { type: "string" }, plcd: { type: "string" } } });
const SECONDS = Number(opts.seconds || 30);
const CHANGES = Number(opts.changes || 200);
const NICE = Number(opts.nice ?? 10);
process.env.PLCD = opts.plcd || process.env.PLCD || path.join(h.REPO, "build", "bin", "conveyor-plcd");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))];
};
const fmt = (xs) => `median ${pct(xs, 50).toFixed(1)} ms, p99 ${pct(xs, 99).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (n ${xs.length})`;

async function buckets(url) {
  const text = await (await fetch(url + "/metrics")).text();
  const out = [];
  for (const m of text.matchAll(/^conveyor_plc_start_lateness_seconds_bucket\{le="([^"]+)"\} (\d+)$/gm)) {
    out.push([m[1] === "+Inf" ? Infinity : Number(m[1]), Number(m[2])]);
  }
  return out;
}

function latenessP99(before, after) {
  const d = after.map(([le, n], i) => [le, n - before[i][1]]);
  const total = d[d.length - 1][1];
  const k = d.find(([, n]) => n >= 0.99 * total);
  return { cycles: total, p99_us: k[0] * 1e6 };
}

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) / 100;   // utime + stime, in clock ticks of 1/100 s
}

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(m[1]) / 1024;
}

async function subscribe(session, nodeIds, onChange) {
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: 0, requestedLifetimeCount: 1000,
    requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
  await new Promise((resolve) => sub.once("started", resolve));
  for (const nodeId of nodeIds) {
    const item = ClientMonitoredItem.create(sub, { nodeId, attributeId: AttributeIds.Value },
      { samplingInterval: 0, queueSize: 100, discardOldest: true }, TimestampsToReturn.Both);
    item.on("changed", (dv) => onChange(nodeId, dv));
  }
  return sub;
}

async function latency(gw, url, clients) {
  const sessions = [];
  for (let k = 0; k < clients; k++) sessions.push(await h.openSession(gw.endpoint));
  let expect = null;
  let waiting = null;
  const fromForce = [];
  for (const s of sessions) {
    await subscribe(s.session, ["ns=1;s=RES0__INSTANCE4.OUTPUT_00"], (_id, dv) => {
      if (!waiting || dv.value.value !== expect) return;
      const now = Date.now();
      fromForce.push(now - waiting.t0);
      if (--waiting.left === 0) waiting.done();
    });
  }
  await sleep(1000);
  for (let n = 0; n < CHANGES; n++) {
    expect = n % 2 === 0;
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("a change did not reach every client within 5 s")), 5000);
      waiting = { left: clients, t0: Date.now(), done: () => { clearTimeout(timer); resolve(); } };
      h.apiPost(url, "/api/force", { name: "INPUT_05", value: expect ? "TRUE" : "FALSE" });
    });
    waiting = null;
    await sleep(20 + Math.random() * 40);   // changes at any phase of the scan and the publishing
  }
  for (const s of sessions) await h.closeSession(s);
  return { fromForce };
}

(async () => {
  const plc = await h.startPlcd(0);
  let gw = null;
  try {
    const state = await h.apiState(plc.url);
    const all = state.vars.map((v) => `ns=1;s=${v.path}`);
    await sleep(2000);
    let b0 = await buckets(plc.url);
    await sleep(SECONDS * 1000);
    const quiet = latenessP99(b0, await buckets(plc.url));
    console.log(`service alone, ${SECONDS} s: scan start lateness p99 ${quiet.p99_us.toFixed(1)} µs (${quiet.cycles} cycles)`);

    gw = await h.startGateway(plc.url);
    if (NICE) require("node:os").setPriority(gw.proc.pid, NICE);
    for (const clients of [1, 10]) {
      const r = await latency(gw, plc.url, clients);
      console.log(`${clients} client(s), ${CHANGES} changes: force -> notification ${fmt(r.fromForce)}`);
    }

    const sessions = [];
    let notes = 0;
    for (let k = 0; k < 10; k++) {
      const s = await h.openSession(gw.endpoint);
      sessions.push(s);
      await subscribe(s.session, all, () => { notes++; });
    }
    // Drive 1 requested and inhibited: the lamp flashes, the blink timer runs.
    await h.apiPost(plc.url, "/api/force", { name: "INPUT_01", value: "TRUE" });
    await h.apiPost(plc.url, "/api/force", { name: "INPUT_05", value: "TRUE" });
    await sleep(2000);
    const pid = gw.proc.pid;
    const cpu0 = cpuSeconds(pid);
    const n0 = notes;
    b0 = await buckets(plc.url);
    const t0 = Date.now();
    let rssMax = 0;
    while (Date.now() - t0 < SECONDS * 1000) {
      await sleep(500);
      rssMax = Math.max(rssMax, rssMiB(pid));
    }
    const wall = (Date.now() - t0) / 1000;
    const loaded = latenessP99(b0, await buckets(plc.url));
    console.log(`10 clients x ${all.length} variables, ${SECONDS} s, gateway at nice ${NICE}: gateway CPU ${(100 * (cpuSeconds(pid) - cpu0) / wall).toFixed(1)} % ` +
                `of one core, RSS max ${rssMax.toFixed(0)} MiB, ${((notes - n0) / wall).toFixed(0)} notifications/s received`);
    console.log(`scan start lateness p99 with the gateway ${loaded.p99_us.toFixed(1)} µs (${loaded.cycles} cycles), ` +
                `${(loaded.p99_us / quiet.p99_us).toFixed(2)}x the service alone`);
    for (const s of sessions) await h.closeSession(s);
  } finally {
    if (gw) await h.stopProcess(gw, "SIGTERM");
    await h.stopProcess(plc, "SIGTERM");
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
