#!/usr/bin/env node
"use strict";
// conveyor-plc-opcua: an OPC UA server for the conveyor PLC, attached to a
// running PLC's HTTP API (conveyor-plcd --http, or plc web), so that there is
// still one PLC and one force table.

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { parseArgs } = require("node:util");

const USAGE = `usage: conveyor-plc-opcua --connect URL [--token-file FILE] [--port P] [--bind ADDR]
                          [--pki DIR] [--users FILE]
       conveyor-plc-opcua --hash-password NAME   (asks for the password, or reads it from standard input;
                                                  prints a line for --users)

  --connect URL      the PLC's HTTP API, e.g. http://127.0.0.1:8080 (default: PLC_CONNECT)
  --token-file FILE  the API's access token (default: PLC_WEB_TOKEN); never on the command line
  --port P           the OPC UA port (default 4840)
  --bind ADDR        the address to listen on (default 127.0.0.1); off loopback only signed and
                     encrypted sessions with a user name and password are offered
  --pki DIR          the application certificate (made on first start) and the trust lists
                     (default: ~/.config/conveyor-plc-opcua/pki)
  --users FILE       user names with salted password hashes, one line each from --hash-password
  --ca FILE          certificates that an https:// API's certificate is checked against`;

function fail(message, code = 2) {
  process.stderr.write(`conveyor-plc-opcua: ${message}\n`);
  process.exit(code);
}

function readToken(file) {
  let token;
  if (file) {
    try {
      token = fs.readFileSync(file, "utf8").split("\n")[0].trim();
    } catch (err) {
      fail(`--token-file ${file}: ${err.code === "ENOENT" ? "no such file" : err.message}`);
    }
    if (!token) fail(`--token-file ${file}: the file holds no token`);
  } else {
    token = (process.env.PLC_WEB_TOKEN || "").trim() || null;
  }
  if (token !== null && !/^[A-Za-z0-9._~-]{16,}$/.test(token)) {
    fail("the access token must be at least 16 characters of A-Z a-z 0-9 - _ . ~");
  }
  return token;
}

// On a terminal: asked for, without echo. Otherwise the whole of standard
// input, one trailing newline dropped.
function readPasswordFromTerminal() {
  return new Promise((resolve) => {
    process.stderr.write("password: ");
    process.stdin.setRawMode(true);
    process.stdin.setEncoding("utf8");
    let text = "";
    const onData = (chunk) => {
      for (const c of chunk) {
        if (c === "\r" || c === "\n" || c === "\u0004") {
          process.stdin.setRawMode(false);
          process.stdin.pause();
          process.stdin.removeListener("data", onData);
          process.stderr.write("\n");
          resolve(text);
          return;
        }
        if (c === "\u0003") {
          process.stdin.setRawMode(false);
          process.stderr.write("\n");
          process.exit(130);
        }
        if (c === "\u007f" || c === "\b") text = text.slice(0, -1);
        else text += c;
      }
    };
    process.stdin.on("data", onData);
    process.stdin.resume();
  });
}

function readPassword() {
  let text = "";
  try {
    text = fs.readFileSync(0, "utf8");
  } catch (err) {
    fail(`cannot read the password from standard input: ${err.message}`);
  }
  return text.replace(/\r?\n$/, "");
}

async function main() {
  let opts;
  try {
    opts = parseArgs({
      options: {
        connect: { type: "string" }, "token-file": { type: "string" }, port: { type: "string" },
        bind: { type: "string" }, pki: { type: "string" }, users: { type: "string" }, ca: { type: "string" },
        "hash-password": { type: "string" }, help: { type: "boolean", short: "h" },
      },
      strict: true, allowPositionals: false,
    }).values;
  } catch (err) {
    fail(`${err.message}\n${USAGE}`);
  }
  if (opts.help) {
    process.stdout.write(USAGE + "\n");
    return;
  }
  if (opts["hash-password"] !== undefined) {
    const { hashLine } = require("./lib/users");
    try {
      const password = process.stdin.isTTY ? await readPasswordFromTerminal() : readPassword();
      process.stdout.write(hashLine(opts["hash-password"], password) + "\n");
    } catch (err) {
      fail(err.message);
    }
    return;
  }
  const url = opts.connect || process.env.PLC_CONNECT;
  if (!url) fail(`give the PLC's HTTP API with --connect URL (or PLC_CONNECT)\n${USAGE}`);
  const port = opts.port === undefined ? 4840 : Number(opts.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`--port ${opts.port}: not a port number`);
  const bind = (opts.bind || "127.0.0.1").replace(/^\[(.*)\]$/, "$1");
  const pki = opts.pki || path.join(process.env.XDG_CONFIG_HOME || path.join(os.homedir(), ".config"),
                                    "conveyor-plc-opcua", "pki");
  const token = readToken(opts["token-file"]);

  const { PlcApi, ApiError } = require("./lib/api");
  const { loadUsers } = require("./lib/users");
  const { Gateway } = require("./lib/gateway");
  let users = null;
  if (opts.users) {
    try {
      users = loadUsers(opts.users);
    } catch (err) {
      fail(`--users: ${err.code === "ENOENT" ? `${opts.users}: no such file` : err.message}`);
    }
  }
  let ca;
  if (opts.ca) {
    try {
      ca = fs.readFileSync(opts.ca);
    } catch (err) {
      fail(`--ca ${opts.ca}: ${err.message}`);
    }
  }
  let api;
  try {
    api = new PlcApi({ url, token, ca });
  } catch (err) {
    if (err instanceof ApiError) fail(err.message);
    throw err;
  }
  const log = (m) => process.stderr.write(`conveyor-plc-opcua: ${m}\n`);
  if (token && api.url.protocol === "http:" && !require("./lib/security").isLoopback(api.url.hostname)) {
    log(`warning: the access token goes to ${api.url.host} unencrypted; serve the API over https:// (--tls-cert) and give --ca`);
  }
  const gateway = new Gateway({ api, port, bind, pki, users, log });
  try {
    await gateway.start();
  } catch (err) {
    fail(err.message, 1);
  }
  process.stdout.write(`conveyor-plc-opcua: serving ${gateway.endpointUrl} for ${api.base}\n`);
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await gateway.stop();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main();
