"use strict";
// Which endpoints the gateway offers for a bind address.
//
// Contract: securityFor(bind) returns { loopback, policies, modes,
// allowAnonymous } as names of node-opcua's SecurityPolicy and
// MessageSecurityMode. Only a loopback bind (127.0.0.0/8, ::1, localhost)
// offers SecurityPolicy None and anonymous sessions; any other bind offers
// Basic256Sha256 and Aes128_Sha256_RsaOaep, Sign and SignAndEncrypt, with a
// user name and password.

const net = require("node:net");

function isLoopback(addr) {
  const a = String(addr).trim().replace(/^\[|\]$/g, "").toLowerCase();
  if (a === "localhost") return true;
  if (net.isIPv4(a)) return a.split(".")[0] === "127";
  if (net.isIPv6(a)) {
    if (a === "::1") return true;
    const m = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(a);
    return m !== null && m[1].split(".")[0] === "127";
  }
  return false;
}

function securityFor(bind) {
  const secure = ["Basic256Sha256", "Aes128_Sha256_RsaOaep"];
  if (isLoopback(bind)) {
    return { loopback: true, policies: ["None", ...secure], modes: ["None", "Sign", "SignAndEncrypt"], allowAnonymous: true };
  }
  return { loopback: false, policies: secure, modes: ["Sign", "SignAndEncrypt"], allowAnonymous: false };
}

module.exports = { isLoopback, securityFor };
