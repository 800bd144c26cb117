"use strict";
// The OPC UA server: the PLC's variables under Objects/Conveyor, fed by the
// event stream of a PlcApi, writes and the Release methods through its force
// table.
//
// Contract: new Gateway(options).start() resolves once the server listens
// (its endpoint URL in .endpointUrl); stop() shuts it down and the link with
// it. Variables appear with the first snapshot, one per debuggable variable,
// NodeId ns=1;s=<full path>; until then, and while the API is unreachable,
// each one's status is BadCommunicationError. Everything runs on Node's
// event loop.

const opcua = require("node-opcua");
const path = require("node:path");
const fs = require("node:fs");
const { opcuaType, fromApi, toLiteral, LiteralError } = require("./literal");
const { securityFor } = require("./security");

const { DataType, DataValue, StatusCodes, Variant, OPCUAServer, OPCUACertificateManager,
        MessageSecurityMode, SecurityPolicy, UserTokenType } = opcua;

// The task figures, each from the API's "stats" (and the frame's cycle).
const TASK_FIGURES = [
  ["Cycle", "UInt32", "the last cycle the gateway saw, counted from the PLC's start"],
  ["PeriodMs", "Double", "the scan period, in milliseconds"],
  ["Traces", "UInt32", "traces the PLC's server has received"],
  ["MeanIntervalMs", "Double", "mean interval between cycles since the start, in milliseconds"],
  ["RecentMeanMs", "Double", "mean interval between cycles over the last 10 s, in milliseconds"],
  ["RecentMinMs", "Double", "shortest interval between cycles over the last 10 s, in milliseconds"],
  ["RecentMaxMs", "Double", "longest interval between cycles over the last 10 s, in milliseconds"],
  ["RecentSdMs", "Double", "standard deviation of the interval over the last 10 s, in milliseconds"],
  ["Monitor", "String", "the task monitor's rows as JSON (lateness, run time, overruns), when the PLC gives them"],
];

function taskValue(name, stats, cycle) {
  const r = (stats && stats.recent_ms) || {};
  switch (name) {
    case "Cycle": return cycle ?? null;
    case "PeriodMs": return stats?.period_ms ?? null;
    case "Traces": return stats?.traces ?? null;
    case "MeanIntervalMs": return stats?.mean_ms ?? null;
    case "RecentMeanMs": return r.mean ?? null;
    case "RecentMinMs": return r.min ?? null;
    case "RecentMaxMs": return r.max ?? null;
    case "RecentSdMs": return r.sd ?? null;
    case "Monitor": return stats?.task ? JSON.stringify(stats.task) : null;
    default: return null;
  }
}

function userOf(context) {
  const token = context?.session?.userIdentityToken;
  if (token && typeof token.userName === "string" && token.userName) return token.userName;
  return "anonymous";
}

// A Bad status code for what the API answered to a force or release.
function statusOfReply(reply) {
  if (reply.status === 200 && reply.doc && reply.doc.ok) return StatusCodes.Good;
  if (reply.status === 0) return StatusCodes.BadCommunicationError;
  if (reply.status === 401 || reply.status === 403) return StatusCodes.BadUserAccessDenied;
  if (reply.status >= 500 || reply.status === 503) return StatusCodes.BadCommunicationError;
  const text = String(reply.doc?.error || "");
  if (/not forceable|cannot be forced|read-only/i.test(text)) return StatusCodes.BadNotWritable;
  if (/no such variable|unknown/i.test(text)) return StatusCodes.BadNodeIdUnknown;
  return StatusCodes.BadTypeMismatch;
}

class Gateway {
  constructor({ api, port = 4840, bind = "127.0.0.1", pki, users = null, log = () => {} }) {
    this.api = api;
    this.port = port;
    this.bind = bind;
    this.pki = pki;
    this.users = users;
    this.log = log;
    this.security = securityFor(bind);
    this.entries = new Map();      // debug index -> { v, node, type }
    this.byName = new Map();       // short name and full path -> entry
    this.folders = new Map();      // group id -> folder node
    this.taskNodes = new Map();
    this.anchorMs = null;          // wall-clock time of cycle 0, from the first snapshot
    this.periodMs = 20;
    this.cycle = null;
    this.up = false;
  }

  async start() {
    if (!this.security.loopback && (!this.users || this.users.size === 0)) {
      throw new Error(`--bind ${this.bind} is not loopback: give --users FILE (sessions need a user name and password)`);
    }
    fs.mkdirSync(this.pki, { recursive: true, mode: 0o700 });
    const serverCertificateManager = new OPCUACertificateManager({
      rootFolder: path.join(this.pki, "server"), automaticallyAcceptUnknownCertificate: false,
    });
    const userCertificateManager = new OPCUACertificateManager({
      rootFolder: path.join(this.pki, "user"), automaticallyAcceptUnknownCertificate: false,
    });
    await serverCertificateManager.initialize();
    await userCertificateManager.initialize();
    const users = this.users;
    const tokenTypes = [UserTokenType.UserName];
    if (this.security.allowAnonymous) tokenTypes.unshift(UserTokenType.Anonymous);
    this.server = new OPCUAServer({
      port: this.port,
      host: this.bind,
      hostname: this.bind.includes(":") ? `[${this.bind}]` : this.bind,
      serverCertificateManager,
      userCertificateManager,
      securityPolicies: this.security.policies.map((p) => SecurityPolicy[p]),
      securityModes: this.security.modes.map((m) => MessageSecurityMode[m]),
      allowAnonymous: this.security.allowAnonymous,
      // Sessions by user name and password (and anonymous ones on loopback)
      // only: no X509 user tokens, whose names the audit could not carry.
      userTokenTypes: tokenTypes,
      userManager: {
        isValidUser: (name, password) => users !== null && users.check(name, password),
      },
      serverCapabilities: { minSupportedSampleRate: 0 },
      buildInfo: { productName: "conveyor-plc-opcua", manufacturerName: "conveyor-plc", softwareVersion: "1.0.0" },
      serverInfo: { applicationUri: "urn:conveyor-plc:opcua-gateway", productUri: "urn:conveyor-plc:opcua-gateway",
                    applicationName: { text: "conveyor-plc-opcua" } },
    });
    await this.server.initialize();
    const addressSpace = this.server.engine.addressSpace;
    // ns=1, the server's own namespace: NodeIds ns=1;s=<full path>.
    this.namespace = addressSpace.getOwnNamespace();
    this.conveyor = this.namespace.addFolder(addressSpace.rootFolder.objects, {
      browseName: "Conveyor", nodeId: "s=Conveyor",
      description: "the conveyor PLC: its program instances' variables, the task, the force table",
    });
    this._addTask();
    this._addMethods();
    this.api.on("snapshot", (doc) => this._snapshot(doc));
    this.api.on("frame", (doc) => this._frame(doc));
    this.api.on("down", (err) => this._down(err));
    this.api.on("up", () => this.log(`connected to ${this.api.base}`));
    await this.server.start();
    this.endpointUrl = this.server.getEndpointUrl();
    this.api.start();
  }

  async stop() {
    this.api.stop();
    if (this.server) await this.server.shutdown(0);
  }

  // -- the address space --------------------------------------------------------
  _addTask() {
    const task = this.namespace.addObject({
      organizedBy: this.conveyor, browseName: "Task", nodeId: "s=Conveyor.Task",
      description: "the scan task's figures, as the PLC's server reports them once a second",
    });
    for (const [name, dataType, description] of TASK_FIGURES) {
      const node = this.namespace.addVariable({
        componentOf: task, browseName: name, nodeId: `s=Conveyor.Task.${name}`, dataType, description,
        minimumSamplingInterval: 0, accessLevel: "CurrentRead", userAccessLevel: "CurrentRead",
      });
      this._publish(node, null, StatusCodes.BadCommunicationError, new Date());
      this.taskNodes.set(name, { node, dataType });
    }
  }

  _addMethods() {
    const release = this.namespace.addMethod(this.conveyor, {
      browseName: "Release", nodeId: "s=Conveyor.Release",
      description: "releases the force of one variable (its short name or full path)",
      inputArguments: [{ name: "name", dataType: DataType.String, description: "the variable's name" }],
      outputArguments: [],
    });
    release.bindMethod(async (args, context) => {
      const name = args[0]?.value;
      if (typeof name !== "string" || !this.byName.has(name)) return { statusCode: StatusCodes.BadInvalidArgument };
      const reply = await this.api.release(this.byName.get(name).v.name, userOf(context));
      return { statusCode: statusOfReply(reply) };
    });
    const releaseAll = this.namespace.addMethod(this.conveyor, {
      browseName: "ReleaseAll", nodeId: "s=Conveyor.ReleaseAll",
      description: "releases every force", inputArguments: [], outputArguments: [],
    });
    releaseAll.bindMethod(async (_args, context) => {
      const reply = await this.api.release(null, userOf(context));
      return { statusCode: statusOfReply(reply) };
    });
  }

  _folder(group, captions) {
    let folder = this.folders.get(group);
    if (folder) return folder;
    const caption = captions.get(group) || "";
    const display = caption.split(":")[0].trim() || group;
    folder = this.namespace.addFolder(this.conveyor, {
      browseName: group, nodeId: `s=${group}`, displayName: display,
      description: caption ? `${group}, ${caption}` : group,
    });
    this.folders.set(group, folder);
    return folder;
  }

  _addVariable(v, captions) {
    const type = opcuaType(v.type);
    const dataType = type ? type.dataType : "String";
    const writable = Boolean(type && v.forceable);
    const node = this.namespace.addVariable({
      organizedBy: this._folder(v.group || "PLC", captions),
      browseName: v.name, displayName: v.name, nodeId: `s=${v.path}`,
      description: v.description || v.path, dataType,
      minimumSamplingInterval: 0,
      accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
    });
    const entry = { v, node, type, variant: type ? DataType[type.variant] : DataType.String };
    this._bindWrite(entry);
    this._publish(node, null, StatusCodes.BadCommunicationError, new Date(), entry.variant);
    this.entries.set(v.i, entry);
    this.byName.set(v.name, entry);
    this.byName.set(v.path, entry);
  }

  // Writes become forces: the stack has checked the access level and the
  // Variant's type; the value becomes a literal, and the API's answer decides.
  _bindWrite(entry) {
    entry.node._timestamped_set_func = (dataValue, callback, context) => {
      let text;
      try {
        text = toLiteral(entry.v.type, dataValue.value.value);
      } catch (err) {
        callback(null, err instanceof LiteralError ? StatusCodes[err.code] : StatusCodes.BadTypeMismatch);
        return;
      }
      if (!this.up) {
        callback(null, StatusCodes.BadCommunicationError);
        return;
      }
      this.api.force(entry.v.name, text, userOf(context)).then((reply) => {
        const status = statusOfReply(reply);
        if (status !== StatusCodes.Good) this.log(`write of ${entry.v.name} = ${text} refused: ${reply.doc?.error || reply.status}`);
        callback(null, status);
      });
    };
  }

  // -- values ----------------------------------------------------------------------
  _stamp(cycle) {
    if (cycle === null || cycle === undefined || this.anchorMs === null) return new Date();
    return new Date(this.anchorMs + cycle * this.periodMs);
  }

  _publish(node, value, statusCode, sourceTimestamp, variantType) {
    const now = new Date();
    const dv = new DataValue({
      value: value === null || value === undefined ? new Variant({ dataType: DataType.Null })
        : new Variant({ dataType: variantType, value }),
      statusCode, sourceTimestamp, serverTimestamp: now,
    });
    // The stack's own setValueFromSource stamps the server time with the
    // source time; the cycle's time and the publication's time differ here.
    node._internal_set_dataValue(dv, null);
  }

  _set(entry, value, cycle) {
    if (value === null) {
      this._publish(entry.node, null, StatusCodes.BadWaitingForInitialData, this._stamp(cycle), entry.variant);
      return;
    }
    this._publish(entry.node, value, StatusCodes.Good, this._stamp(cycle), entry.variant);
  }

  _snapshot(doc) {
    this.periodMs = (doc.period_ns || 20e6) / 1e6;
    // Cycle 0's wall-clock time: the cycle numbers then give every source timestamp.
    this.anchorMs = doc.cycle !== null && doc.cycle !== undefined ? Date.now() - doc.cycle * this.periodMs : Date.now();
    const captions = new Map((doc.groups || []).map((g) => [g.id, g.caption || ""]));
    for (const v of doc.vars || []) {
      if (!this.entries.has(v.i)) this._addVariable(v, captions);
    }
    this.up = true;
    this.cycle = doc.cycle ?? null;
    for (const [i, entry] of this.entries) {
      const value = fromApi(entry.v.type, doc.values?.[i], null);
      this._set(entry, entry.v.type.toUpperCase() === "STRING" ? this._textOf(doc, i) : value, doc.cycle);
    }
    this._stats(doc.stats, doc.cycle);
  }

  // A STRING's text in a snapshot: the latest frame that carries it.
  _textOf(doc, i) {
    const key = String(i);
    for (let k = (doc.frames || []).length - 1; k >= 0; k--) {
      const t = doc.frames[k].t;
      if (t && key in t) return fromApi("STRING", null, t[key]);
    }
    return null;
  }

  _frame(doc) {
    const cycle = doc.cycle ?? this.cycle;
    // Every BOOL edge with its own cycle, in order: a frame may carry several.
    const edged = new Set();
    for (const [c, i, bit] of doc.e || []) {
      const entry = this.entries.get(i);
      if (!entry) continue;
      edged.add(String(i));
      this._set(entry, Boolean(bit), c);
    }
    for (const [key, value] of Object.entries(doc.v || {})) {
      if (edged.has(key)) continue;
      const entry = this.entries.get(Number(key));
      if (!entry) continue;
      this._set(entry, fromApi(entry.v.type, value, doc.t?.[key]), cycle);
    }
    if (doc.cycle !== null && doc.cycle !== undefined) this.cycle = doc.cycle;
    if (doc.stats) this._stats(doc.stats, this.cycle);
  }

  _stats(stats, cycle) {
    for (const [name, { node, dataType }] of this.taskNodes) {
      const value = taskValue(name, stats, cycle);
      this._publish(node, value, value === null ? StatusCodes.BadWaitingForInitialData : StatusCodes.Good,
                    this._stamp(cycle), DataType[dataType]);
    }
  }

  _down(err) {
    this.up = false;
    this.log(`the PLC's API is unreachable (${err.message}); retrying`);
    const now = new Date();
    for (const entry of this.entries.values()) {
      this._publish(entry.node, null, StatusCodes.BadCommunicationError, now, entry.variant);
    }
    for (const { node, dataType } of this.taskNodes.values()) {
      this._publish(node, null, StatusCodes.BadCommunicationError, now, DataType[dataType]);
    }
  }
}

module.exports = { Gateway, statusOfReply };
