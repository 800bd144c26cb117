"use strict";
// Values between the PLC's HTTP API and OPC UA: the OPC UA type of each IEC
// type, the value of a variable as the API reports it, and a written value
// as the IEC literal text that POST /api/force takes.
//
// Contract: opcuaType(iec) is null for a type the gateway does not carry;
// fromApi() returns the JavaScript value for the Variant (or null when the
// API has none yet); toLiteral() returns the literal text or throws a
// LiteralError whose code is "BadTypeMismatch" or "BadOutOfRange".

// IEC type -> OPC UA data type (the address space's name), the Variant's
// built-in type, and for integers their range.
const TYPES = {
  BOOL: { dataType: "Boolean", variant: "Boolean" },
  SINT: { dataType: "SByte", variant: "SByte", min: -128, max: 127 },
  INT: { dataType: "Int16", variant: "Int16", min: -32768, max: 32767 },
  DINT: { dataType: "Int32", variant: "Int32", min: -2147483648, max: 2147483647 },
  USINT: { dataType: "Byte", variant: "Byte", min: 0, max: 255 },
  BYTE: { dataType: "Byte", variant: "Byte", min: 0, max: 255 },
  UINT: { dataType: "UInt16", variant: "UInt16", min: 0, max: 65535 },
  WORD: { dataType: "UInt16", variant: "UInt16", min: 0, max: 65535 },
  UDINT: { dataType: "UInt32", variant: "UInt32", min: 0, max: 4294967295 },
  DWORD: { dataType: "UInt32", variant: "UInt32", min: 0, max: 4294967295 },
  REAL: { dataType: "Float", variant: "Float" },
  LREAL: { dataType: "Double", variant: "Double" },
  // TIME travels in nanoseconds on the API and as a Duration (milliseconds) here.
  TIME: { dataType: "Duration", variant: "Double" },
  STRING: { dataType: "String", variant: "String" },
};

class LiteralError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function opcuaType(iecType) {
  return TYPES[String(iecType).toUpperCase()] || null;
}

const STRING_ESCAPES = { $: "$", "'": "'", '"': '"', N: "\n", L: "\n", R: "\r", T: "\t", P: "\f" };

// 'text' with $ escapes (as the API's "t" carries a STRING) -> the text.
function parseStringLiteral(text) {
  if (typeof text !== "string" || text.length < 2 || text[0] !== text[text.length - 1]) return null;
  const body = text.slice(1, -1);
  const bytes = [];
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c !== "$") {
      for (const b of Buffer.from(c, "utf8")) bytes.push(b);
      continue;
    }
    const e = body[i + 1] || "";
    if (STRING_ESCAPES[e.toUpperCase()] !== undefined) {
      bytes.push(STRING_ESCAPES[e.toUpperCase()].charCodeAt(0));
      i += 1;
    } else if (/^[0-9A-Fa-f]{2}$/.test(body.slice(i + 1, i + 3))) {
      bytes.push(parseInt(body.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      return null;
    }
  }
  return Buffer.from(bytes).toString("utf8");
}

// The text as a STRING literal: quotes, $ and control characters escaped,
// everything else as it is (UTF-8 on the wire).
function formatString(text) {
  let out = "'";
  for (const c of text) {
    const code = c.codePointAt(0);
    if (c === "'") out += "$'";
    else if (c === "$") out += "$$";
    else if (c === "\n") out += "$N";
    else if (c === "\t") out += "$T";
    else if (code < 32 || code === 127) out += "$" + code.toString(16).toUpperCase().padStart(2, "0");
    else out += c;
  }
  return out + "'";
}

// The API's value of a variable ("v", with the text "t" for those JSON cannot
// carry) -> the Variant's value, or null when there is none.
function fromApi(iecType, value, text) {
  const t = opcuaType(iecType);
  if (!t) return null;
  const iec = String(iecType).toUpperCase();
  if (iec === "STRING") return parseStringLiteral(text);
  if (value === null || value === undefined) return null;
  if (iec === "BOOL") return Boolean(value);
  if (iec === "TIME") return Number(value) / 1e6;
  return Number(value);
}

// A value written by a client (already of the variable's OPC UA type, the
// stack checks that) -> the IEC literal for POST /api/force.
function toLiteral(iecType, value) {
  const iec = String(iecType).toUpperCase();
  const t = opcuaType(iec);
  if (!t) throw new LiteralError("BadNotWritable", `${iecType} is not writable here`);
  switch (iec) {
    case "BOOL":
      if (typeof value !== "boolean") throw new LiteralError("BadTypeMismatch", "a BOOL takes a Boolean");
      return value ? "TRUE" : "FALSE";
    case "STRING":
      if (typeof value !== "string") throw new LiteralError("BadTypeMismatch", "a STRING takes a String");
      return formatString(value);
    case "TIME": {
      if (typeof value !== "number" || !Number.isFinite(value)) {
        throw new LiteralError("BadOutOfRange", "a TIME takes a finite Duration in milliseconds");
      }
      const ns = Math.round(value * 1e6);
      if (!Number.isSafeInteger(ns)) throw new LiteralError("BadOutOfRange", "the Duration is too long");
      return ns < 0 ? `T#-${-ns}ns` : `T#${ns}ns`;
    }
    case "REAL":
    case "LREAL":
      if (typeof value !== "number" || !Number.isFinite(value)) {
        throw new LiteralError("BadOutOfRange", `a ${iec} takes a finite number`);
      }
      return `${iec}#${value.toExponential()}`;
    default:
      if (typeof value !== "number" || !Number.isInteger(value)) {
        throw new LiteralError("BadTypeMismatch", `a ${iec} takes an integer`);
      }
      if (value < t.min || value > t.max) throw new LiteralError("BadOutOfRange", `${value} is out of range for ${iec}`);
      return `${iec}#${value}`;
  }
}

module.exports = { TYPES, LiteralError, opcuaType, fromApi, toLiteral, formatString, parseStringLiteral };
