"use strict";
// Runs the gateway's suites with node's test runner; exits 77 (skipped),
// with a note, where the suites' modules are not installed (npm ci here).
const { spawnSync } = require("node:child_process");
const path = require("node:path");
const fs = require("node:fs");

try {
  require.resolve("node-opcua-client", { paths: [__dirname] });
  require.resolve("node-opcua", { paths: [__dirname] });
} catch {
  process.stderr.write("opcua suites skipped: run `npm ci` in opcua/ (scripts/test does) for node-opcua-client\n");
  process.exit(77);
}
const files = fs.readdirSync(__dirname).filter((f) => f.endsWith(".test.js")).sort().map((f) => path.join(__dirname, f));
const r = spawnSync(process.execPath, ["--test", "--test-reporter=spec", ...files], { stdio: "inherit" });
process.exit(r.status === null ? 1 : r.status);
