"use strict";
// The link to the PLC's HTTP API (conveyor-plcd --http, or plc web): the
// event stream (GET /events) and the force table (POST /api/force,
// POST /api/release).
//
// Contract: a PlcApi emits "snapshot" (the stream's first document, and any
// resynchronisation), "frame" (each frame, in order), "down" (the stream is
// gone: the error, once per loss) and "up" (after a snapshot that follows a
// loss or the start). start() connects and keeps reconnecting with a back-off
// of 0.25 s doubling to 5 s until stop(). force()/release() resolve to
// { status, doc } (status 0 and doc.error when the API cannot be reached);
// they never reject. Every callback runs on Node's event loop.

const http = require("node:http");
const https = require("node:https");
const { EventEmitter } = require("node:events");

const TOKEN_HEADER = "X-PLC-Token";
const REQUEST_TIMEOUT_MS = 10000;
const STREAM_IDLE_MS = 40000;   // the stream sends a keep-alive every 15 s
const BACKOFF_MIN_MS = 250;
const BACKOFF_MAX_MS = 5000;
const MAX_EVENT_BYTES = 16 * 1024 * 1024;

class ApiError extends Error {}

function parseUrl(text) {
  let u;
  try {
    u = new URL(String(text).trim());
  } catch {
    throw new ApiError(`--connect ${text}: give the server as http://HOST:PORT or https://HOST:PORT`);
  }
  if ((u.protocol !== "http:" && u.protocol !== "https:") || !u.hostname) {
    throw new ApiError(`--connect ${text}: give the server as http://HOST:PORT or https://HOST:PORT`);
  }
  if (u.password || u.username || u.searchParams.has("token")) {
    throw new ApiError("--connect: keep the access token out of the URL (other users can read command lines); " +
                       "give it with --token-file FILE or PLC_WEB_TOKEN");
  }
  return u;
}

class PlcApi extends EventEmitter {
  constructor({ url, token = null, frontend = "opcua", ca = undefined }) {
    super();
    this.url = parseUrl(url);
    this.base = this.url.href.replace(/\/+$/, "");
    this.token = token;
    this.frontend = frontend;
    this.ca = ca;
    this.client = this.url.protocol === "https:" ? https : http;
    this.connected = false;
    this.stopped = true;
    this.backoff = BACKOFF_MIN_MS;
    this.request = null;
    this.timer = null;
  }

  headers(extra = {}) {
    const h = { Accept: "application/json", ...extra };
    if (this.token) h[TOKEN_HEADER] = this.token;
    return h;
  }

  start() {
    this.stopped = false;
    this._connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.request) this.request.destroy();
    this.request = null;
  }

  _connect() {
    if (this.stopped) return;
    const req = this.client.request(this.base + "/events", {
      method: "GET",
      headers: this.headers({ Accept: "text/event-stream" }),
      ca: this.ca,
    });
    this.request = req;
    let failed = false;
    const fail = (err) => {
      if (failed) return;
      failed = true;
      req.destroy();
      if (this.request === req) this.request = null;
      this._lost(err);
    };
    req.setTimeout(STREAM_IDLE_MS, () => fail(new ApiError("the event stream went quiet")));
    req.on("error", fail);
    req.on("response", (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        fail(new ApiError(`GET /events answered ${res.statusCode}`));
        return;
      }
      res.setEncoding("utf8");
      let buffer = "";
      let event = "message";
      let data = [];
      res.on("data", (chunk) => {
        buffer += chunk;
        if (buffer.length > MAX_EVENT_BYTES) {
          fail(new ApiError("an event of the stream is too long"));
          return;
        }
        let nl;
        while ((nl = buffer.indexOf("\n")) >= 0) {
          let line = buffer.slice(0, nl);
          buffer = buffer.slice(nl + 1);
          if (line.endsWith("\r")) line = line.slice(0, -1);
          if (line === "") {
            if (data.length) this._event(event, data.join("\n"), fail);
            event = "message";
            data = [];
          } else if (line.startsWith(":")) {
            // keep-alive
          } else {
            const colon = line.indexOf(":");
            const field = colon < 0 ? line : line.slice(0, colon);
            const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
            if (field === "event") event = value;
            else if (field === "data") data.push(value);
          }
          if (failed) return;
        }
      });
      res.on("end", () => fail(new ApiError("the event stream ended")));
      res.on("error", fail);
      res.on("aborted", () => fail(new ApiError("the event stream was cut")));
    });
    req.end();
  }

  _event(name, text, fail) {
    if (name === "bye") {
      fail(new ApiError("the PLC's server is stopping"));
      return;
    }
    if (name !== "snapshot" && name !== "frame") return;
    let doc;
    try {
      doc = JSON.parse(text);
    } catch {
      fail(new ApiError(`a ${name} event is not JSON`));
      return;
    }
    if (name === "snapshot") {
      this.backoff = BACKOFF_MIN_MS;
      const wasConnected = this.connected;
      this.connected = true;
      this.emit("snapshot", doc);
      if (!wasConnected) this.emit("up");
    } else if (this.connected) {
      this.emit("frame", doc);
    }
  }

  _lost(err) {
    const was = this.connected;
    this.connected = false;
    if (was || !this.reportedDown) {
      this.reportedDown = true;
      this.emit("down", err);
    }
    if (this.stopped) return;
    const wait = this.backoff;
    this.backoff = Math.min(this.backoff * 2, BACKOFF_MAX_MS);
    this.timer = setTimeout(() => this._connect(), wait);
  }

  // POST a JSON body; the user is the OPC UA session's, for the service's audit.
  post(path, body, user) {
    return new Promise((resolve) => {
      const data = Buffer.from(JSON.stringify(body));
      const extra = { "Content-Type": "application/json", "Content-Length": data.length, "X-PLC-Frontend": this.frontend };
      if (user) extra["X-PLC-User"] = user;
      let req;
      try {
        req = this.client.request(this.base + path, { method: "POST", headers: this.headers(extra), ca: this.ca });
      } catch (err) {
        resolve({ status: 0, doc: { ok: false, error: err.message } });
        return;
      }
      req.setTimeout(REQUEST_TIMEOUT_MS, () => req.destroy(new ApiError("the PLC's API did not answer in time")));
      req.on("error", (err) => resolve({ status: 0, doc: { ok: false, error: err.message } }));
      req.on("response", (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("error", (err) => resolve({ status: 0, doc: { ok: false, error: err.message } }));
        res.on("end", () => {
          let doc;
          try {
            doc = JSON.parse(Buffer.concat(chunks).toString("utf8"));
          } catch {
            doc = { ok: false, error: `the API answered ${res.statusCode} without JSON` };
          }
          resolve({ status: res.statusCode, doc });
        });
      });
      req.end(data);
    });
  }

  force(name, valueText, user) {
    return this.post("/api/force", { name, value: valueText }, user);
  }

  release(name, user) {
    return this.post("/api/release", name === null ? { all: true } : { name }, user);
  }
}

module.exports = { PlcApi, ApiError, parseUrl };
