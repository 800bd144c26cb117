"use strict";
// The users file: one line per user, "name:scrypt:N:r:p:salt:hash" (salt and
// hash in base64), blank lines and lines from "#" ignored. A line is made by
// hashLine() (conveyor-plc-opcua --hash-password NAME, the password read from
// standard input, never from the command line).
//
// Contract: loadUsers(file) returns a Users or throws an Error naming the
// file and line; Users.check(name, password) is true only for a listed user
// with that password (constant time in the hash comparison).

const crypto = require("node:crypto");
const fs = require("node:fs");

const NAME_RE = /^[A-Za-z0-9._@-]{1,64}$/;
const SCRYPT = { N: 16384, r: 8, p: 1 };
const KEY_BYTES = 32;

function hashLine(name, password) {
  if (!NAME_RE.test(name)) throw new Error("a user name is 1 to 64 of A-Z a-z 0-9 . _ @ -");
  if (!password) throw new Error("the password is empty");
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, KEY_BYTES, SCRYPT);
  return [name, "scrypt", SCRYPT.N, SCRYPT.r, SCRYPT.p, salt.toString("base64"), hash.toString("base64")].join(":");
}

class Users {
  constructor(entries) {
    this.entries = entries;
  }

  get size() {
    return this.entries.size;
  }

  check(name, password) {
    const e = this.entries.get(name);
    // Unknown users cost a hash too, so that timing does not tell names apart.
    const entry = e || { N: SCRYPT.N, r: SCRYPT.r, p: SCRYPT.p, salt: Buffer.alloc(16), hash: Buffer.alloc(KEY_BYTES) };
    if (typeof password !== "string") return false;
    let got;
    try {
      got = crypto.scryptSync(password, entry.salt, entry.hash.length, { N: entry.N, r: entry.r, p: entry.p });
    } catch {
      return false;
    }
    return crypto.timingSafeEqual(got, entry.hash) && e !== undefined;
  }
}

function loadUsers(file) {
  const text = fs.readFileSync(file, "utf8");
  const entries = new Map();
  text.split("\n").forEach((raw, i) => {
    const line = raw.trim();
    if (!line || line.startsWith("#")) return;
    const f = line.split(":");
    const where = `${file}:${i + 1}`;
    if (f.length !== 7 || f[1] !== "scrypt" || !NAME_RE.test(f[0])) {
      throw new Error(`${where}: not a line of --hash-password (name:scrypt:N:r:p:salt:hash)`);
    }
    const [N, r, p] = f.slice(2, 5).map(Number);
    const salt = Buffer.from(f[5], "base64");
    const hash = Buffer.from(f[6], "base64");
    if (![N, r, p].every(Number.isSafeInteger) || N < 1024 || (N & (N - 1)) !== 0 || r < 1 || p < 1 ||
        salt.length < 8 || hash.length < 16) {
      throw new Error(`${where}: the hash's parameters are not valid`);
    }
    if (entries.has(f[0])) throw new Error(`${where}: user ${f[0]} is listed twice`);
    entries.set(f[0], { N, r, p, salt, hash });
  });
  return new Users(entries);
}

module.exports = { hashLine, loadUsers, Users, NAME_RE };
