"use strict";
// Secure sessions through a real client: a client certificate the trust list
// does not hold is refused and lands among the rejected; once trusted (moved
// to trusted/, as an administrator does, and the gateway restarted), a signed
// and encrypted session with the right user name and password is accepted,
// a wrong password or an unknown user is not.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { OPCUACertificateManager } = require("node-opcua");
const { AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, StatusCodes, UserTokenType } = require("node-opcua-client");
const { hashLine } = require("../lib/users");
const h = require("./harness");

test("secure sessions: trust list, user names and passwords", async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "plc-opcua-secure-"));
  const users = path.join(dir, "users");
  fs.writeFileSync(users, hashLine("operator", "right horse battery") + "\n");
  const pki = path.join(dir, "pki");
  const web = await h.startWeb();
  let gw = await h.startGateway(web.url, ["--users", users], { pki });
  t.after(async () => {
    await h.stopProcess(gw, "SIGTERM");
    await h.stopProcess(web);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const clientCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(dir, "client-pki"), automaticallyAcceptUnknownCertificate: true,
  });
  const operator = (password) => ({ type: UserTokenType.UserName, userName: "operator", password });
  const secure = (securityPolicy, securityMode, user) => ({ securityPolicy, securityMode, user, clientCertificateManager });
  const attempt = async (opts) => {
    try {
      const s = await h.openSession(gw.endpoint, opts);
      const dv = await s.session.read({ nodeId: "ns=1;s=RES0__INSTANCE4.OUTPUT_00", attributeId: AttributeIds.Value });
      await h.closeSession(s);
      return dv.statusCode.name;
    } catch (err) {
      return /Bad\w+/.exec(err.message)?.[0] || err.message;
    }
  };

  assert.equal(await attempt(secure(SecurityPolicy.Basic256Sha256, MessageSecurityMode.SignAndEncrypt, operator("right horse battery"))),
               StatusCodes.BadSecurityChecksFailed.name);
  const rejected = path.join(pki, "server", "rejected");
  const certs = fs.readdirSync(rejected).filter((f) => f.endsWith(".pem") || f.endsWith(".der"));
  assert.equal(certs.length, 1, "the refused client's certificate is kept among the rejected");

  await h.stopProcess(gw, "SIGTERM");
  fs.renameSync(path.join(rejected, certs[0]), path.join(pki, "server", "trusted", "certs", certs[0]));
  gw = await h.startGateway(web.url, ["--users", users], { pki });

  const cases = [
    ["SignAndEncrypt, Basic256Sha256, the right password", SecurityPolicy.Basic256Sha256, MessageSecurityMode.SignAndEncrypt,
     operator("right horse battery"), "Good"],
    ["Sign, Aes128_Sha256_RsaOaep, the right password", SecurityPolicy.Aes128_Sha256_RsaOaep, MessageSecurityMode.Sign,
     operator("right horse battery"), "Good"],
    ["a wrong password", SecurityPolicy.Basic256Sha256, MessageSecurityMode.SignAndEncrypt, operator("wrong horse"),
     StatusCodes.BadUserAccessDenied.name],
    ["an unknown user", SecurityPolicy.Basic256Sha256, MessageSecurityMode.SignAndEncrypt,
     { type: UserTokenType.UserName, userName: "intruder", password: "right horse battery" }, StatusCodes.BadUserAccessDenied.name],
  ];
  for (const [what, policy, mode, user, expected] of cases) {
    assert.equal(await attempt(secure(policy, mode, user)), expected, what);
  }
});

test("a PLC's server that wants a token: the gateway sends the one from --token-file, and is refused without", async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "plc-opcua-token-"));
  const token = "tok-" + require("node:crypto").randomBytes(12).toString("hex");
  const file = path.join(dir, "token");
  fs.writeFileSync(file, token + "\n", { mode: 0o600 });
  const web = await h.startWeb(0, { PLC_WEB_TOKEN: token });
  const withToken = await h.startGateway(web.url, ["--token-file", file], { env: { PLC_WEB_TOKEN: "" } });
  const without = await h.startGateway(web.url, [], { env: { PLC_WEB_TOKEN: "" } });
  const sessions = [];
  t.after(async () => {
    for (const s of sessions) await h.closeSession(s);
    await h.stopProcess(withToken, "SIGTERM");
    await h.stopProcess(without, "SIGTERM");
    await h.stopProcess(web);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  assert.ok(!withToken.output().includes(token), "the token is never shown");
  const output00 = { nodeId: "ns=1;s=RES0__INSTANCE4.OUTPUT_00", attributeId: AttributeIds.Value };
  const good = await h.openSession(withToken.endpoint);
  sessions.push(good);
  const item = await h.monitor(good.session, output00.nodeId);
  assert.equal((await item.next(30000)).statusCode, StatusCodes.Good);
  const status = await good.session.write({ nodeId: "ns=1;s=RES0__INSTANCE0.INPUT_02", attributeId: AttributeIds.Value,
                                            value: { value: { dataType: DataType.Boolean, value: true } } });
  assert.equal(status, StatusCodes.Good);
  const bad = await h.openSession(without.endpoint);
  sessions.push(bad);
  // The variables come with the first snapshot, which this one never gets.
  assert.equal((await bad.session.read(output00)).statusCode, StatusCodes.BadNodeIdUnknown);
  assert.match(without.output(), /GET \/events answered 401/);
});
