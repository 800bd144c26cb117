"use strict";
// An OPC UA client run as a process of its own (the off-loopback suite runs
// it inside a network namespace): node session-probe.js ENDPOINT CLIENT_PKI
// ATTEMPTS_JSON. ATTEMPTS_JSON is a list of { policy, mode, user } (names of
// node-opcua's SecurityPolicy and MessageSecurityMode; user null for an
// anonymous session, else { name, password }; write true: then also write
// INPUT_05 TRUE, the result being the write's status). It prints one JSON line:
// { endpoints: [{ policy, mode, tokens }], results: ["Good" | "Bad..." | message] },
// each result the status of a read of OUTPUT_00 in a session opened so, or
// the Bad code that refused the channel or session. Every step has a
// time-out; the process exits within a bounded time.

const { OPCUACertificateManager } = require("node-opcua");
const { OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, UserTokenType } = require("node-opcua-client");

const STEP_TIMEOUT_MS = 30000;
const [endpoint, pkiDir, attemptsJson] = process.argv.slice(2);

function within(promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: timed out`)), STEP_TIMEOUT_MS); }),
  ]).finally(() => clearTimeout(timer));
}

function makeClient(clientCertificateManager, securityPolicy, securityMode) {
  return OPCUAClient.create({
    endpointMustExist: false, securityPolicy, securityMode, clientCertificateManager,
    connectionStrategy: { maxRetry: 0, initialDelay: 200, maxDelay: 1000 }, requestedSessionTimeout: 60000,
  });
}

async function attempt(certs, { policy, mode, user, write = false }) {
  const client = makeClient(certs, SecurityPolicy[policy], MessageSecurityMode[mode]);
  try {
    await within(client.connect(endpoint), "connect");
    const identity = user ? { type: UserTokenType.UserName, userName: user.name, password: user.password } : undefined;
    const session = await within(client.createSession(identity), "session");
    const dv = await within(session.read({ nodeId: "ns=1;s=RES0__INSTANCE4.OUTPUT_00", attributeId: AttributeIds.Value }), "read");
    let status = dv.statusCode;
    if (write && status.isGood()) {
      status = await within(session.write({ nodeId: "ns=1;s=RES0__INSTANCE0.INPUT_05", attributeId: AttributeIds.Value,
                                            value: { value: { dataType: DataType.Boolean, value: true } } }), "write");
    }
    await within(session.close(), "close");
    return status.name;
  } catch (err) {
    return /Bad\w+/.exec(err.message)?.[0] || err.message;
  } finally {
    await within(client.disconnect(), "disconnect").catch(() => {});
  }
}

async function main() {
  const certs = new OPCUACertificateManager({ rootFolder: pkiDir, automaticallyAcceptUnknownCertificate: true });
  const attempts = JSON.parse(attemptsJson);
  // The endpoints as the discovery service lists them, over a channel without security.
  const discovery = makeClient(certs, SecurityPolicy.None, MessageSecurityMode.None);
  let endpoints = [];
  try {
    await within(discovery.connect(endpoint), "connect for the endpoints");
    endpoints = (await within(discovery.getEndpoints(), "endpoints")).map((e) => ({
      policy: e.securityPolicyUri.split("#").pop(),
      mode: MessageSecurityMode[e.securityMode],
      tokens: (e.userIdentityTokens || []).map((t) => UserTokenType[t.tokenType]),
    }));
  } finally {
    await within(discovery.disconnect(), "disconnect").catch(() => {});
  }
  const results = [];
  for (const a of attempts) results.push(await attempt(certs, a));
  process.stdout.write(JSON.stringify({ endpoints, results }) + "\n");
}

main().then(() => process.exit(0), (err) => {
  process.stderr.write(`session-probe: ${err.stack || err}\n`);
  process.exit(1);
});
