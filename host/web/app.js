// The live page of plc web: variables, forces, trend, task figures and log.
//
// The server sends one "snapshot" event (the variables, the values before
// the last minute and every frame since) and then a "frame" event at most
// 20 times a second: the values that changed, every BOOL edge with its
// cycle, new log messages, forces and task figures. The page keeps a series
// per variable for the trend and redraws at most once per animation frame.
"use strict";

(function () {
  const TREND_DEFAULT = ["INPUT_05", "INPUT_01", "OUTPUT_00", "OUTPUT_02", "INPUT_06", "INPUT_00", "OUTPUT_01", "OUTPUT_03"];
  const LEVELS = ["critical", "warning", "info", "debug"];
  const COLORS = ["#1f9d55", "#2f6fdf", "#d35400", "#8e44ad", "#16a085", "#c0392b", "#b7950b", "#34495e"];
  const LOG_MAX = 500;

  const params = new URLSearchParams(location.search);
  const token = params.get("token") || cookie("plc_token");
  if (params.has("token")) history.replaceState(null, "", location.pathname);  // keep it out of the address bar

  const st = {
    meta: null, vars: [], byName: new Map(), rows: [], values: [], texts: [], forces: {}, held: {},
    series: [], cycle: null, tick: null, windowCycles: 3000, periodS: 0.02,
    log: [], logLevel: -1, stats: {}, frames: 0, snapshots: 0, connected: false,
    trend: loadTrend(), dirty: true, changes: new Map(),
  };

  function cookie(name) {
    for (const part of document.cookie.split(";")) {
      const [k, v] = part.trim().split("=");
      if (k === name) return v;
    }
    return null;
  }

  function loadTrend() {
    try {
      const saved = JSON.parse(localStorage.getItem("plc.trend"));
      if (Array.isArray(saved)) return new Set(saved);
    } catch (e) { /* a page of another version: start from the defaults */ }
    return new Set(TREND_DEFAULT);
  }

  function saveTrend() {
    try { localStorage.setItem("plc.trend", JSON.stringify([...st.trend])); } catch (e) { /* private mode */ }
  }

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") e.className = v; else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v);
    }
    for (const c of children) e.append(c);
    return e;
  }

  function say(text, isError) {
    const m = document.getElementById("message");
    m.textContent = text;
    m.className = isError ? "error" : "";
    clearTimeout(say.timer);
    say.timer = setTimeout(() => { m.textContent = ""; }, isError ? 8000 : 3000);
  }

  // ------------------------------------------------------------ requests
  async function post(path, body) {
    const headers = { "Content-Type": "application/json" };
    if (token) headers["X-PLC-Token"] = token;
    let reply;
    try {
      const r = await fetch(path, { method: "POST", headers, body: JSON.stringify(body), cache: "no-store" });
      reply = await r.json();
    } catch (e) {
      reply = { ok: false, error: "the server cannot be reached" };
    }
    if (reply.ok && reply.forces) applyForces(reply.forces);
    if (reply.ok && reply.held) applyHeld(reply.held);
    if (!reply.ok) say(reply.error || "refused", true);
    else clearError();   // a message about an earlier failure no longer applies
    return reply;
  }

  function clearError() {
    const m = document.getElementById("message");
    if (m.className === "error") { m.textContent = ""; m.className = ""; }
  }

  function force(v, literal) { return post("/api/force", { name: v.path, value: literal }); }

  function heldText(held) {
    return Object.entries(held).map(([i, h]) => st.vars[+i].name + "=" + h.text).join(", ");
  }

  async function release(v, restore) {
    const reply = await post("/api/release", { name: v.path, restore });
    if (!reply.ok) return reply;
    const h = reply.held[v.i];
    say(v.name + (reply.restored.length ? " released and restored to its value from before the force" : " released")
      + (h ? "; it holds " + h.text + " (it was " + h.before_text + ")" : ""));
    return reply;
  }

  async function releaseAll(restore) {
    const reply = await post("/api/release", { all: true, restore });
    if (!reply.ok) return reply;
    const n = Object.keys(reply.held).length;
    const restored = reply.restored.length ? "; restored " + reply.restored.join(", ") : "";
    say("All forces released" + restored + (n ? "; " + n + (n === 1 ? " value" : " values") + " held: " + heldText(reply.held)
      : "; no value held"));
    return reply;
  }

  // ------------------------------------------------------------ table
  function buildTable() {
    const table = document.getElementById("variables");
    for (const b of table.querySelectorAll("tbody")) b.remove();
    st.rows = [];
    for (const g of st.meta.groups) {
      const body = el("tbody", { class: "group" },
        el("tr", {}, el("th", { colspan: "6" }, g.id, el("span", { class: "muted" }, g.caption || ""))));
      table.append(body);
      const rows = el("tbody");
      for (const v of st.vars.filter((x) => x.group === g.id)) rows.append(buildRow(v));
      table.append(rows);
    }
  }

  function buildRow(v) {
    const check = el("input", { type: "checkbox", title: "show " + v.name + " in the trend" });
    check.checked = st.trend.has(v.name);
    check.addEventListener("change", () => {
      if (check.checked) st.trend.add(v.name); else st.trend.delete(v.name);
      saveTrend(); st.dirty = true;
    });
    let value;
    if (v.type === "BOOL") {
      value = el("button", { type: "button", class: "bool", "data-name": v.name, title: "click to force the other value" }, "?");
      if (v.forceable) value.addEventListener("click", () => {
        const f = st.forces[v.i];
        const now = f ? f.value : st.values[v.i];
        force(v, now ? "FALSE" : "TRUE");
      });
      else value.disabled = true;
    } else {
      value = el("span", { class: "num", "data-name": v.name }, "?");
    }
    const input = el("input", { class: "literal", placeholder: "type a value", title: "an IEC literal, e.g. " + example(v.type) + ", then Enter",
      "aria-label": "force " + v.name,
      spellcheck: "false", autocomplete: "off" });
    input.disabled = !v.forceable;
    input.addEventListener("keydown", async (ev) => {
      if (ev.key !== "Enter" || !input.value.trim()) return;
      const reply = await force(v, input.value);
      input.classList.toggle("bad", !reply.ok);
      if (reply.ok) { input.value = ""; say(v.name + " forced to " + reply.value); }
    });
    input.addEventListener("input", () => input.classList.remove("bad"));
    const rel = el("button", { type: "button", class: "release",
      title: "release " + v.name + " and put back its value from before the force" }, "release");
    rel.addEventListener("click", () => release(v, true));
    const keep = el("button", { type: "button", class: "keep",
      title: "release " + v.name + "; it keeps its last value" }, "keep");
    keep.addEventListener("click", () => release(v, false));
    const name = el("td", { class: "name", title: v.path + (v.description ? ": " + v.description : "") },
      el("span", { class: "label" }, v.name), el("span", { class: "desc" }, v.description || ""));
    const tr = el("tr", { "data-name": v.name },
      el("td", {}, check), name, el("td", { class: "type" }, v.type),
      el("td", { class: "value" }, value), el("td", { class: "force" }, input), el("td", { class: "actions" }, rel, keep));
    st.rows[v.i] = { tr, value, name, rel };
    return tr;
  }

  function example(type) {
    return { BOOL: "TRUE", TIME: "T#500ms", STRING: "'text'", REAL: "1.5", LREAL: "1.5" }[type] || "0";
  }

  function showValue(i) {
    const row = st.rows[i];
    if (!row) return;
    const v = st.vars[i];
    const value = st.values[i];
    if (v.type === "BOOL") {
      const text = value === null || value === undefined ? "?" : value ? "TRUE" : "FALSE";
      if (row.value.textContent !== text) {
        row.value.textContent = text;
        row.value.className = "bool " + (value ? "true" : "false");
      }
    } else {
      const text = displayText(i);
      if (row.value.textContent !== text) {
        row.value.textContent = text;
        if (v.clock) row.value.title = "date and time (UTC); as a TIME " + (st.texts[i] || "?");
      }
    }
  }

  // A value as the page shows it: a moment on the clock as date and time
  // (UTC), anything else as its IEC literal.
  function displayText(i) {
    const v = st.vars[i], value = st.values[i];
    if (v.clock && typeof value === "number") return clockText(value);
    return st.texts[i] !== undefined ? st.texts[i] : "?";
  }

  function clockText(ns) {
    const d = new Date(Math.floor(ns / 1e6));
    return isNaN(d) ? String(ns) : d.toISOString().replace("T", " ").replace("Z", "");   // UTC (the Value heading says so)
  }

  function applyForces(forces) {
    st.forces = forces || {};
    showMarks();
  }

  function applyHeld(held) {
    st.held = held || {};
    showMarks();
  }

  // A row is forced, held (released with another value than before its
  // force), or neither; its title says why.
  function showMarks() {
    let n = 0, k = 0;
    for (const v of st.vars) {
      const f = st.forces[v.i];
      const h = f ? null : st.held[v.i];
      const row = st.rows[v.i];
      if (row) {
        row.tr.classList.toggle("forced", !!f);
        row.tr.classList.toggle("held", !!h);
        row.tr.title = f ? "forced to " + f.text
          : h ? "held at " + h.text + ": released, and nothing writes it now; before its force it was "
            + h.before_text + " (restore puts that back)" : "";
        row.rel.textContent = h ? "restore" : "release";
      }
      if (f) n++;
      if (h) k++;
    }
    document.getElementById("forced-count").textContent =
      [n ? n + " forced" : "", k ? k + " held" : ""].filter(Boolean).join(", ");
    st.dirty = true;
  }

  // ------------------------------------------------------------ data
  function addPoint(i, cycle, value) {
    const s = st.series[i];
    const last = s[s.length - 1];
    if (last && last[0] === cycle) last[1] = value;
    else if (!last || last[1] !== value || st.vars[i].type !== "BOOL") s.push([cycle, value]);
  }

  function applyFrame(f) {
    st.frames++;
    // BOOL edges first, in cycle order, then the values at the frame's cycle.
    for (const [cycle, i, value] of f.e || []) addPoint(i, cycle, !!value);
    for (const [k, value] of Object.entries(f.v || {})) {
      const i = +k;
      const changed = st.values[i] !== value;
      st.values[i] = value;
      if (f.t && f.t[k] !== undefined) st.texts[i] = f.t[k];
      if (f.cycle !== null && f.cycle !== undefined && value !== null && typeof value !== "string") {
        addPoint(i, f.cycle, st.vars[i].type === "BOOL" ? !!value : value);
      }
      if (changed) st.changes.set(i, (st.changes.get(i) || 0) + 1);
      showValue(i);
    }
    if (f.cycle !== null && f.cycle !== undefined) { st.cycle = f.cycle; st.tick = f.tick; }
    if (f.f) applyForces(f.f);
    if (f.h) applyHeld(f.h);
    if (f.log) addLog(f.log);
    if (f.stats) { st.stats = f.stats; showTasks(); }
    st.dirty = true;
  }

  function applySnapshot(doc) {
    st.snapshots++;
    const first = !st.meta;
    st.meta = doc;
    st.vars = doc.vars;
    st.byName = new Map(doc.vars.map((v) => [v.name, v]));
    st.periodS = doc.period_ns / 1e9;
    st.windowCycles = Math.round(doc.window_s / st.periodS);
    document.getElementById("library").textContent =
      doc.library + " · " + (doc.sim ? "simulated time" : "real time") + " · scan " + (doc.period_ns / 1e6) + " ms";
    if (first || st.rows.length !== doc.vars.length) { buildTable(); buildDrives(); }
    st.values = doc.base.values.slice();
    st.texts = [];
    st.series = doc.vars.map(() => []);
    const c0 = doc.base.cycle;
    if (c0 !== null && c0 !== undefined) {
      doc.base.values.forEach((value, i) => { if (value !== null) st.series[i].push([c0, value]); });
    }
    st.log = [];
    for (const f of doc.frames) applyFrame(f);
    st.values = doc.values.slice();
    st.cycle = doc.cycle; st.tick = doc.tick;
    for (let i = 0; i < st.vars.length; i++) showValue(i);
    st.held = doc.held || {};
    applyForces(doc.forces);
    st.log = [];
    addLog(doc.log);
    st.stats = doc.stats || {};
    showTasks();
    st.dirty = true;
  }

  // ------------------------------------------------------------ drives
  function buildDrives() {
    const box = document.getElementById("drives");
    box.replaceChildren();
    st.drives = (st.meta.drives || []).map((d, n) => {
      const dots = {};
      const io = el("div", { class: "io" });
      const labels = {};
      for (const [key, label] of [["request", "request"], ["inhibit", "inhibit"], ["drive", "drive"], ["lamp", "lamp"]]) {
        dots[key] = el("span", { class: "dot" + (key === "lamp" ? " lamp" : "") });
        labels[key] = el("span", { title: d[key], "data-signal": d[key] }, dots[key], label);
        io.append(labels[key]);
      }
      const state = el("span", { class: "state" }, "");
      box.append(el("div", { class: "drive" }, el("h3", {}, "Drive " + (n + 1), state), io));
      return { d, dots, labels, state };
    });
    box.parentElement.hidden = !st.drives.length;
  }

  function showDrives() {
    for (const { d, dots, labels, state } of st.drives || []) {
      const val = (name) => { const v = st.byName.get(name); return v ? st.values[v.i] : null; };
      for (const key of Object.keys(dots)) {
        dots[key].classList.toggle("on", !!val(d[key]));
        const v = st.byName.get(d[key]);
        const f = v && st.forces[v.i], h = v && !f && st.held[v.i];
        labels[key].classList.toggle("forced", !!f);
        labels[key].classList.toggle("held", !!h);
        labels[key].title = d[key] + (f ? ": forced to " + f.text : h ? ": held at " + h.text + " (it was " + h.before_text + ")" : "");
      }
      const run = val(d.drive), req = val(d.request);
      const word = run ? "running" : req ? "inhibited, lamp flashing" : "stopped";
      if (state.textContent !== word) {
        state.textContent = word;
        state.className = "state" + (run ? " run" : req ? " flash" : "");
      }
    }
  }

  // ------------------------------------------------------------ log
  function addLog(entries) {
    for (const e of entries) st.log.push(e);
    if (st.log.length > LOG_MAX) st.log.splice(0, st.log.length - LOG_MAX);
    showLog();
  }

  function buildLogFilter() {
    const box = document.getElementById("log-filter");
    box.replaceChildren();
    [["all", -1], ...LEVELS.map((n, i) => [i + " " + n, i])].forEach(([label, level]) => {
      const b = el("button", { type: "button", "data-level": String(level) }, label);
      b.addEventListener("click", () => { st.logLevel = level; showLog(); });
      box.append(b);
    });
  }

  function showLog() {
    for (const b of document.querySelectorAll("#log-filter button")) {
      const level = +b.dataset.level;
      const n = level < 0 ? st.log.length : st.log.filter((e) => e.level === level).length;
      b.classList.toggle("active", level === st.logLevel);
      b.textContent = (level < 0 ? "all" : level + " " + LEVELS[level]) + " " + n;
    }
    const list = document.getElementById("log");
    const shown = st.log.filter((e) => st.logLevel < 0 || e.level === st.logLevel).slice(-200).reverse();
    list.replaceChildren(...shown.map((e) => el("li", {},
      el("span", { class: "lvl l" + e.level, title: LEVELS[e.level] }, String(e.level)),
      el("span", { class: "meta" }, "#" + e.n + " tick " + e.tick + " " + new Date(e.time * 1000).toISOString().slice(11, 23)),
      el("span", { class: "text" }, e.text))));
    if (!shown.length) list.append(el("li", { class: "empty" }, "no messages"));
  }

  // ------------------------------------------------------------ task figures
  function showTasks() {
    const s = st.stats || {};
    const ms = (x) => (x === undefined ? "–" : x.toFixed(3) + " ms");
    const rows = [
      ["as the host receives the traces"],
      ["scan period", s.period_ms === undefined ? "–" : s.period_ms + " ms"],
      ["cycles run", s.cycles === undefined ? "–" : String(s.cycles)],
      ["traces received", s.traces === undefined ? "–" : String(s.traces)],
      ["mean period", ms(s.mean_ms)],
    ];
    if (s.recent_ms) {
      const r = s.recent_ms;
      rows.push(["last " + r.n + " periods", ms(r.mean) + " mean, " + ms(r.sd) + " sd"],
        ["min / max", ms(r.min) + " / " + ms(r.max)]);
    }
    if (s.task) {
      rows.push(["as the scan thread measures itself"]);
      for (const [name, value] of Object.entries(s.task)) rows.push([name, String(value)]);
    }
    document.getElementById("tasks").replaceChildren(...rows.flatMap(([k, v]) =>
      v === undefined ? [el("dt", { class: "heading" }, k)] : [el("dt", {}, k), el("dd", {}, v)]));
  }

  // ------------------------------------------------------------ trend
  function watched() { return st.vars.filter((v) => st.trend.has(v.name)); }

  function prune() {
    if (st.cycle === null) return;
    const start = st.cycle - st.windowCycles;
    for (const s of st.series) {
      let k = 0;
      while (k + 1 < s.length && s[k + 1][0] <= start) k++;
      if (k) s.splice(0, k);  // the point in effect at the window's start stays
    }
  }

  function draw() {
    requestAnimationFrame(draw);
    if (!st.dirty || !st.meta) return;
    st.dirty = false;
    showDrives();
    prune();
    const canvas = document.getElementById("trend");
    const vars = watched();
    const laneH = (v) => (v.type === "BOOL" ? 24 : 60);
    const axisH = 22;
    const height = Math.max(60, vars.reduce((a, v) => a + laneH(v), 0) + axisH + 6);
    const dpr = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
      canvas.width = Math.round(width * dpr); canvas.height = Math.round(height * dpr);
      canvas.style.height = height + "px";
    }
    const g = canvas.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, width, height);
    const left = 112, right = width - 64, plotW = Math.max(10, right - left);
    const end = st.cycle === null ? 0 : st.cycle, start = end - st.windowCycles;
    const x = (c) => left + ((c - start) / st.windowCycles) * plotW;
    g.font = "12px system-ui, sans-serif";
    g.textBaseline = "middle";
    if (!vars.length) {
      g.fillStyle = "#6b7785";
      g.fillText("Tick the Trend box of a variable to watch it here.", left, 30);
      return;
    }
    // grid: every 10 s
    g.strokeStyle = "#eef1f4"; g.lineWidth = 1;
    const plotBottom = height - axisH;
    for (let s = 0; s <= 60; s += 10) {
      const gx = Math.round(x(end - s / st.periodS)) + 0.5;
      g.beginPath(); g.moveTo(gx, 4); g.lineTo(gx, plotBottom); g.stroke();
      g.fillStyle = "#6b7785"; g.textAlign = "center";
      g.fillText(s === 0 ? "now" : "-" + s + " s", gx, plotBottom + 11);
    }
    let y = 4;
    vars.forEach((v, n) => {
      const h = laneH(v), color = COLORS[n % COLORS.length];
      const s = st.series[v.i] || [];
      g.textAlign = "left"; g.fillStyle = "#1d2733";
      g.fillText(v.name, 6, y + h / 2);
      g.strokeStyle = "#f0f3f6"; g.beginPath(); g.moveTo(left, y + h - 0.5); g.lineTo(right, y + h - 0.5); g.stroke();
      g.strokeStyle = color; g.lineWidth = 1.6;
      if (v.type === "BOOL") {
        const hi = y + 5, lo = y + h - 5;
        g.beginPath();
        g.fillStyle = color + "33";
        let prevX = null, prevV = null;
        const pts = s.map(([c, value]) => [Math.max(left, x(c)), value]);
        pts.push([x(end), pts.length ? pts[pts.length - 1][1] : null]);
        for (const [px, value] of pts) {
          if (prevX !== null && prevV !== null) {
            const py = prevV ? hi : lo;
            g.lineTo(px, py);
            if (prevV) g.fillRect(prevX, hi, px - prevX, lo - hi);
          }
          if (value !== null) {
            if (prevX === null) g.moveTo(px, value ? hi : lo); else g.lineTo(px, value ? hi : lo);
          }
          prevX = px; prevV = value;
        }
        g.stroke();
        const cur = st.values[v.i];
        g.fillStyle = cur ? "#1f9d55" : "#6b7785";
        g.fillText(cur === null || cur === undefined ? "?" : cur ? "TRUE" : "FALSE", right + 8, y + h / 2);
      } else {
        const vis = s.filter(([c]) => c >= start - 1);
        let lo = Infinity, hi = -Infinity;
        for (const [, value] of vis) { lo = Math.min(lo, value); hi = Math.max(hi, value); }
        if (lo === hi) { lo -= 1; hi += 1; }
        const yy = (value) => y + h - 6 - ((value - lo) / (hi - lo)) * (h - 12);
        g.beginPath();
        vis.forEach(([c, value], k) => { const px = Math.max(left, x(c)); if (k) g.lineTo(px, yy(value)); else g.moveTo(px, yy(value)); });
        g.stroke();
        g.fillStyle = "#6b7785"; g.font = "11px system-ui, sans-serif";
        g.fillText(v.clock ? clockText(st.values[v.i]).slice(11, 23) : st.texts[v.i] || "", right + 8, y + h / 2);
        if (vis.length) {   // the lane's scale, at its top and bottom
          const label = (x) => (v.clock ? clockText(x).slice(11, 23) : v.type === "TIME" ? Math.round(x / 1e6) + " ms"
            : String(+x.toPrecision(6)));
          g.fillStyle = "#9aa6b2"; g.textAlign = "right";
          g.fillText(label(hi), left - 4, y + 8);
          g.fillText(label(lo), left - 4, y + h - 8);
          g.textAlign = "left";
        }
        g.font = "12px system-ui, sans-serif";
      }
      y += h;
    });
  }

  function showClock() {
    const c = st.cycle;
    const text = c === null ? "" : "tick " + st.tick + " · t " + (c * st.periodS).toFixed(2) + " s";
    document.getElementById("clock").textContent = text;
  }

  // ------------------------------------------------------------ stream
  function connect() {
    const es = new EventSource("/events");
    const link = document.getElementById("link");
    es.addEventListener("snapshot", (ev) => {
      applySnapshot(JSON.parse(ev.data));
      st.connected = true; link.textContent = "live"; link.className = "badge on";
    });
    es.addEventListener("frame", (ev) => applyFrame(JSON.parse(ev.data)));
    es.addEventListener("bye", () => {
      es.close(); st.connected = false; link.textContent = "stopped"; link.className = "badge off";
    });
    es.onerror = () => { st.connected = false; link.textContent = "reconnecting"; link.className = "badge off"; };
  }

  document.getElementById("release-all").addEventListener("click", () => releaseAll(true));
  document.getElementById("release-keep").addEventListener("click", () => releaseAll(false));
  buildLogFilter();
  showLog();
  connect();
  requestAnimationFrame(draw);
  setInterval(showClock, 100);

  // For the page's own tests and for a look from the console.
  window.plcPage = {
    value: (name) => { const v = st.byName.get(name); return v ? st.values[v.i] : undefined; },
    text: (name) => { const v = st.byName.get(name); return v ? (v.type === "BOOL" ? String(st.values[v.i]) : displayText(v.i)) : undefined; },
    series: (name) => { const v = st.byName.get(name); return v ? st.series[v.i].slice() : undefined; },
    trended: () => watched().map((v) => v.name),
    changes: (name) => { const v = st.byName.get(name); return v ? st.changes.get(v.i) || 0 : undefined; },
    forced: () => Object.keys(st.forces).map((i) => st.vars[+i].name),
    held: () => Object.keys(st.held).filter((i) => !st.forces[i]).map((i) => st.vars[+i].name),
    message: () => document.getElementById("message").textContent,
    state: () => ({ connected: st.connected, frames: st.frames, snapshots: st.snapshots, cycle: st.cycle }),
  };
})();
