"use strict";
// What a bind offers, the users file, and the program's refusals. Binding an
// address off loopback is not done here (the suites stay on loopback): the
// endpoints such a bind offers are checked through the same function the
// server takes them from, and the refusal to start without users through the
// program itself.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { securityFor } = require("../lib/security");
const { hashLine, loadUsers } = require("../lib/users");

const GATEWAY = path.join(__dirname, "..", "conveyor-plc-opcua.js");

test("only a loopback bind offers SecurityPolicy None and anonymous sessions", () => {
  const secure = { policies: ["Basic256Sha256", "Aes128_Sha256_RsaOaep"], modes: ["Sign", "SignAndEncrypt"], allowAnonymous: false };
  const cases = [
    ["127.0.0.1", true], ["127.8.9.10", true], ["::1", true], ["[::1]", true], ["localhost", true], ["::ffff:127.0.0.1", true],
    ["0.0.0.0", false], ["::", false], ["192.168.1.20", false], ["10.0.0.1", false], ["fe80::1", false],
    ["::ffff:192.168.1.20", false], ["128.0.0.1", false], ["localhost.example.com", false],
  ];
  for (const [bind, loopback] of cases) {
    const s = securityFor(bind);
    assert.equal(s.loopback, loopback, bind);
    if (loopback) {
      assert.ok(s.policies.includes("None") && s.modes.includes("None") && s.allowAnonymous, bind);
    } else {
      assert.deepEqual({ policies: s.policies, modes: s.modes, allowAnonymous: s.allowAnonymous }, secure, bind);
    }
  }
});

test("the users file: --hash-password's line admits its password only", (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "plc-opcua-users-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const made = spawnSync(process.execPath, [GATEWAY, "--hash-password", "operator"], { input: "s3cret pass\n", encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  assert.ok(!made.stdout.includes("s3cret"));
  const file = path.join(dir, "users");
  fs.writeFileSync(file, `# users\n${made.stdout}${hashLine("viewer", "other")}\n`);
  const users = loadUsers(file);
  const cases = [
    ["operator", "s3cret pass", true], ["operator", "s3cret pass\n", false], ["operator", "S3cret pass", false],
    ["operator", "", false], ["viewer", "other", true], ["viewer", "s3cret pass", false], ["nobody", "other", false],
  ];
  for (const [name, password, ok] of cases) assert.equal(users.check(name, password), ok, `${name} / ${JSON.stringify(password)}`);

  const bad = [["name:plain:secret", /not a line of --hash-password/], ["bad name:scrypt:16384:8:1:AAAAAAAAAAA=:AAAAAAAAAAAAAAAAAAAAAA==", /not a line/],
               ["x:scrypt:1000:8:1:AAAAAAAAAAA=:AAAAAAAAAAAAAAAAAAAAAA==", /parameters/]];
  for (const [line, re] of bad) {
    fs.writeFileSync(file, line + "\n");
    assert.throws(() => loadUsers(file), re, line);
  }
  for (const name of ["", "a:b", "a b", "x".repeat(65)]) assert.throws(() => hashLine(name, "pw"), /user name/, name);
});

test("the program refuses what would be unsafe, before it listens", () => {
  const pki = fs.mkdtempSync(path.join(os.tmpdir(), "plc-opcua-pki-"));
  const cases = [
    [["--connect", "http://127.0.0.1:1", "--bind", "0.0.0.0", "--port", "0", "--pki", pki], {}, 1, /not loopback: give --users FILE/],
    [["--connect", "http://127.0.0.1:1/?token=abcdefghijklmnopq"], {}, 2, /keep the access token out of the URL/],
    [["--connect", "http://user:pw@127.0.0.1:1"], {}, 2, /keep the access token out of the URL/],
    [["--connect", "http://127.0.0.1:1"], { PLC_WEB_TOKEN: "short" }, 2, /at least 16 characters/],
    [["--connect", "http://127.0.0.1:1", "--token-file", path.join(pki, "missing")], {}, 2, /no such file/],
    [["--connect", "ftp://127.0.0.1:1"], {}, 2, /http:\/\/HOST:PORT/],
    [["--connect", "http://127.0.0.1:1", "--token", "abcdefghijklmnopq"], {}, 2, /Unknown option/],
  ];
  for (const [args, env, status, re] of cases) {
    const r = spawnSync(process.execPath, [GATEWAY, ...args], { encoding: "utf8", timeout: 60000, env: { ...process.env, ...env } });
    assert.equal(r.status, status, `${args.join(" ")}: ${r.stderr}`);
    assert.match(r.stderr, re, args.join(" "));
  }
  fs.rmSync(pki, { recursive: true, force: true });
});
