"use strict";
// The gateway bound to an address off loopback, reached from another network
// namespace: a network namespace made here, joined to this one by a veth pair
// with two addresses of a /30 picked here; the gateway listens on this side's
// address and the client (session-probe.js) runs on the other side. There:
// SecurityPolicy None and anonymous sessions are not offered and are refused,
// an untrusted client certificate is refused, and once trusted a signed and
// encrypted session with the right user is accepted, a wrong password not.
// Against conveyor-plcd where it is built (else plc web --sim), whose audit
// then names the gateway and the session's user for that session's write.
// Needs root and `ip netns`; skipped with a note otherwise. The namespace
// (and with it the veth pair) is deleted when the test ends.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { hashLine } = require("../lib/users");
const h = require("./harness");

const PROBE = path.join(__dirname, "session-probe.js");
const PROBE_TIMEOUT_MS = 180000;
const PASSWORD = "right horse battery";

function ip(...args) {
  return spawnSync("ip", args, { encoding: "utf8", timeout: 30000 });
}

// A namespace and veth pair of this process's own, with a /30 of
// 10.250.0.0/16 picked from the process id (.1 here, .2 there).
function makeNetwork() {
  const id = process.pid % 16384;
  const base = `10.250.${id >> 6}.${(id & 63) * 4}`.split(".").map(Number);
  const addr = (k) => [base[0], base[1], base[2], base[3] + k].join(".");
  const net = { ns: `plc-opcua-${process.pid}`, here: `pou${id}a`, there: `pou${id}b`, hereAddr: addr(1), thereAddr: addr(2) };
  const add = ip("netns", "add", net.ns);
  if (add.error || add.status !== 0) return { skip: `ip netns add refused: ${add.error?.message || add.stderr.trim()}` };
  net.remove = () => ip("netns", "del", net.ns);
  process.on("exit", net.remove);  // also when the test dies on the way
  const steps = [
    ["link", "add", net.here, "type", "veth", "peer", "name", net.there],
    ["link", "set", net.there, "netns", net.ns],
    ["addr", "add", `${net.hereAddr}/30`, "dev", net.here],
    ["link", "set", net.here, "up"],
    ["-n", net.ns, "addr", "add", `${net.thereAddr}/30`, "dev", net.there],
    ["-n", net.ns, "link", "set", net.there, "up"],
    ["-n", net.ns, "link", "set", "lo", "up"],
  ];
  for (const s of steps) {
    const r = ip(...s);
    if (r.status !== 0) {
      ip("link", "del", net.here);
      net.remove();
      throw new Error(`ip ${s.join(" ")}: ${r.stderr}`);
    }
  }
  return net;
}

// The probe inside the namespace: its endpoints list and each attempt's result.
function probe(net, endpoint, clientPki, attempts) {
  const r = spawnSync("ip", ["netns", "exec", net.ns, process.execPath, PROBE, endpoint, clientPki, JSON.stringify(attempts)],
                      { encoding: "utf8", timeout: PROBE_TIMEOUT_MS });
  assert.equal(r.status, 0, `the probe failed: ${r.error?.message || ""}\n${r.stderr}`);
  return JSON.parse(r.stdout.trim().split("\n").pop());
}

test("off loopback, from another namespace: only secure sessions with a user and a trusted certificate", async (t) => {
  if (typeof process.getuid !== "function" || process.getuid() !== 0) {
    t.skip("needs root for a network namespace of its own");
    return;
  }
  const net = makeNetwork();
  if (net.skip) {
    t.skip(net.skip);
    return;
  }
  t.after(() => net.remove());
  const dir = h.scratchDir("plc-opcua-offloop-");
  const users = path.join(dir, "users");
  fs.writeFileSync(users, hashLine("operator", PASSWORD) + "\n");
  const pki = path.join(dir, "pki");
  const clientPki = path.join(dir, "client-pki");
  const web = h.plcdAvailable() ? await h.startPlcd() : await h.startWeb();
  t.after(() => h.stopProcess(web));
  let gw = await h.startGateway(web.url, ["--users", users], { pki, bind: net.hereAddr });
  t.after(() => h.stopProcess(gw, "SIGTERM"));

  const operator = (password) => ({ name: "operator", password });
  const rightUser = { policy: "Basic256Sha256", mode: "SignAndEncrypt", user: operator(PASSWORD) };

  // First contact: the client's certificate is unknown.
  const first = probe(net, gw.endpoint, clientPki, [rightUser]);
  assert.ok(first.endpoints.length > 0, "the endpoints are listed");
  for (const e of first.endpoints) {
    assert.notEqual(e.policy, "None", "SecurityPolicy None offered off loopback");
    assert.notEqual(e.mode, "None");
    assert.deepEqual(e.tokens, ["UserName"], `${e.policy}/${e.mode}: only user name and password`);
  }
  assert.deepEqual(new Set(first.endpoints.map((e) => e.policy)), new Set(["Basic256Sha256", "Aes128_Sha256_RsaOaep"]));
  assert.deepEqual(first.results, ["BadSecurityChecksFailed"]);
  const rejected = path.join(pki, "server", "rejected");
  const certs = fs.readdirSync(rejected).filter((f) => f.endsWith(".pem") || f.endsWith(".der"));
  assert.equal(certs.length, 1, "the refused client's certificate is kept among the rejected");

  // Trusted as an administrator does it, and the gateway restarted.
  await h.stopProcess(gw, "SIGTERM");
  fs.renameSync(path.join(rejected, certs[0]), path.join(pki, "server", "trusted", "certs", certs[0]));
  gw = await h.startGateway(web.url, ["--users", users], { pki, bind: net.hereAddr });

  const cases = [
    ["anonymous, SecurityPolicy None", { policy: "None", mode: "None", user: null }],
    ["anonymous, signed and encrypted", { policy: "Basic256Sha256", mode: "SignAndEncrypt", user: null }],
    ["a wrong password", { policy: "Basic256Sha256", mode: "SignAndEncrypt", user: operator("wrong horse") }],
    ["the right user, signed and encrypted", { ...rightUser, write: true }],
  ];
  const { results } = probe(net, gw.endpoint, clientPki, cases.map(([, a]) => a));
  const got = Object.fromEntries(cases.map(([what], k) => [what, results[k]]));
  // No session without security and none anonymous: node-opcua's client
  // itself stops at what the endpoints (checked above) do not offer, or the
  // server refuses with a Bad code.
  assert.match(got["anonymous, SecurityPolicy None"], /^Bad|End point must exist/);
  assert.match(got["anonymous, signed and encrypted"], /^Bad|Cannot find ANONYMOUS user token policy/);
  assert.equal(got["a wrong password"], "BadUserAccessDenied");
  assert.equal(got["the right user, signed and encrypted"], "Good");
  if (web.modbusPort) {
    const log = (await (await fetch(web.url + "/api/log")).json()).log.map((e) => e.text);
    assert.ok(log.some((l) => /^audit: opcua 127\.0\.0\.1:\d+ user operator forced INPUT_05 := TRUE$/.test(l)),
              `no audit of the operator's write in ${JSON.stringify(log.filter((l) => l.startsWith("audit")))}`);
  }
});
