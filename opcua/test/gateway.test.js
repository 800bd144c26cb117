"use strict";
// The gateway against plc web --sim, through a real OPC UA client: the
// address space, reads, subscriptions timed by source timestamps, writes as
// forces, the Release methods, and the status while the PLC's API is away.

const test = require("node:test");
const assert = require("node:assert/strict");
const { AttributeIds, DataType, StatusCodes, NodeClass, resolveNodeId } = require("node-opcua-client");
const h = require("./harness");

const LAMP_HALF_PERIOD_CYCLES = 52;   // 1.04 s at 20 ms
const PERIOD_MS = 20;
const id = (path) => `ns=1;s=${path}`;

async function browseAll(session, nodeId) {
  const r = await session.browse({ nodeId, browseDirection: 0, includeSubtypes: true, nodeClassMask: 0, resultMask: 63 });
  assert.equal(r.statusCode, StatusCodes.Good);
  return r.references;
}

async function readValue(session, nodeId) {
  return session.read({ nodeId, attributeId: AttributeIds.Value });
}

async function write(session, nodeId, dataType, value) {
  return session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
}

for (const server of h.plcServers()) {
  test(`the gateway on ${server.name}`, async (t) => {
    const web = await server.start(0);
    const gw = await h.startGateway(web.url);
    const s = await h.openSession(gw.endpoint);
    t.after(async () => {
      await h.closeSession(s);
      await h.stopProcess(gw, "SIGTERM");
      await h.stopProcess(web);
    });
    const state = await h.apiState(web.url);

    await t.test("browse: a folder per program instance, every variable with its name, role and type", async () => {
      const expectType = { BOOL: DataType.Boolean, SINT: DataType.SByte, UINT: DataType.UInt16, STRING: DataType.String };
      const folders = (await browseAll(s.session, id("Conveyor"))).filter((r) => r.nodeClass === NodeClass.Object);
      const names = folders.map((r) => r.displayName.text);
      for (const caption of ["INTERFACEIN", "LAMPOBJ", "INTERFACEOUT", "Task"]) assert.ok(names.includes(caption), names.join());
      const found = new Map();
      for (const f of folders) {
        for (const r of await browseAll(s.session, f.nodeId)) {
          if (r.nodeClass === NodeClass.Variable) found.set(r.nodeId.toString(), r);
        }
      }
      assert.equal(state.vars.length, 44);
      for (const v of state.vars) {
        const ref = found.get(id(v.path));
        assert.ok(ref, `${v.path} is not under a folder of Conveyor`);
        assert.equal(ref.displayName.text, v.name);
        const [dataType, description] = await s.session.read([
          { nodeId: id(v.path), attributeId: AttributeIds.DataType },
          { nodeId: id(v.path), attributeId: AttributeIds.Description },
        ]);
        assert.equal(description.value.value.text, v.description);
        if (v.type === "TIME") assert.equal(dataType.value.value.toString(), resolveNodeId("Duration").toString(), v.path);
        else assert.equal(dataType.value.value.value, expectType[v.type], `${v.path} ${v.type}`);
      }
    });

    await t.test("read: OUTPUT_00 off, a TIME in milliseconds, the task's cycle", async () => {
      const out = await readValue(s.session, id("RES0__INSTANCE4.OUTPUT_00"));
      assert.equal(out.statusCode, StatusCodes.Good);
      assert.equal(out.value.dataType, DataType.Boolean);
      assert.equal(out.value.value, false);
      const pt = await readValue(s.session, id("RES0__INSTANCE3.BLINK_TIMER.PT"));
      assert.equal(pt.value.dataType, DataType.Double);
      assert.equal(pt.value.value, 1000);
      const cycle = await readValue(s.session, "ns=1;s=Conveyor.Task.Cycle");
      assert.equal(cycle.statusCode, StatusCodes.Good);
      assert.ok(cycle.value.value > 0);
    });

    await t.test("subscribe: lamp 1 flashes every 52 cycles while drive 1 is requested and inhibited", async (st) => {
      const lamp = await h.monitor(s.session, id("RES0__INSTANCE4.OUTPUT_02"));
      st.after(() => lamp.close());
      // The inhibit first, so that the lamp never lights steady in between.
      assert.equal((await h.apiPost(web.url, "/api/force", { name: "INPUT_01", value: "TRUE" })).status, 200);
      assert.equal((await h.apiPost(web.url, "/api/force", { name: "INPUT_05", value: "TRUE" })).status, 200);
      // A released input keeps its value: put the inputs back as they were.
      st.after(() => h.apiPost(web.url, "/api/release", { all: true, restore: true }));
      const changes = [];
      for (let k = 0; changes.length < 7 && k < 50; k++) {
        const dv = await lamp.next(10000);
        assert.equal(dv.statusCode, StatusCodes.Good);
        const last = changes[changes.length - 1];
        if (!last || last.value.value !== dv.value.value) changes.push(dv);
      }
      assert.equal(changes.length, 7);
      // The first notification is the lamp before, the first flash may start
      // in the middle of the blinker's phase: time the four after them.
      const cycles = [];
      for (let k = 3; k < changes.length; k++) {
        cycles.push((changes[k].sourceTimestamp - changes[k - 1].sourceTimestamp) / PERIOD_MS);
      }
      for (const c of cycles) assert.ok(Math.abs(c - LAMP_HALF_PERIOD_CYCLES) <= 1, `half periods ${cycles.join(", ")} cycles`);
    });

    await t.test("write: INPUT_05 TRUE forces it, OUTPUT_00 follows; ReleaseAll releases", async (st) => {
      const drive = await h.monitor(s.session, id("RES0__INSTANCE4.OUTPUT_00"));
      st.after(() => drive.close());
      st.after(() => h.apiPost(web.url, "/api/release", { all: true, restore: true }));
      const initial = await drive.next();
      assert.equal(initial.value.value, false);
      const status = await write(s.session, id("RES0__INSTANCE0.INPUT_05"), DataType.Boolean, true);
      assert.equal(status, StatusCodes.Good);
      const forces = (await h.apiState(web.url)).forces;
      assert.deepEqual(Object.keys(forces), ["5"]);
      assert.equal(forces["5"].text, "TRUE");
      const on = await drive.next();
      assert.equal(on.statusCode, StatusCodes.Good);
      assert.equal(on.value.value, true);
      assert.equal((await readValue(s.session, id("RES0__INSTANCE4.OUTPUT_00"))).value.value, true);
      if (web.modbusPort) {
        // The service's one force table: the force reads back on coil 5, and its log audits it
        // as the gateway's, with the session's user.
        const coils = h.readCoils(web.modbusPort, 5, 1);
        if (coils === null) st.diagnostic("no pymodbus here: coil 5 not read");
        else assert.deepEqual(coils, [true]);
        const log = JSON.stringify((await (await fetch(web.url + "/api/log")).json()).log);
        assert.match(log, /audit: opcua 127\.0\.0\.1:\d+ user anonymous forced INPUT_05 := TRUE/);
      }

      const result = await s.session.call({ objectId: id("Conveyor"), methodId: id("Conveyor.ReleaseAll"), inputArguments: [] });
      assert.equal(result.statusCode, StatusCodes.Good);
      assert.deepEqual((await h.apiState(web.url)).forces, {});
    });

    await t.test("refused writes and calls change nothing", async () => {
      const cases = [
        ["a String to a BOOL", id("RES0__INSTANCE0.INPUT_05"), DataType.String, "TRUE", StatusCodes.BadTypeMismatch],
        ["an Int32 to a BOOL", id("RES0__INSTANCE0.INPUT_05"), DataType.Int32, 1, StatusCodes.BadTypeMismatch],
        ["a Boolean to a SINT", id("RES0__INSTANCE3.BLINK_TIMER.PHASE"), DataType.Boolean, true, StatusCodes.BadTypeMismatch],
        ["a task figure", "ns=1;s=Conveyor.Task.Cycle", DataType.UInt32, 1, StatusCodes.BadNotWritable],
        ["a Duration that is not finite", id("RES0__INSTANCE3.BLINK_TIMER.PT"), DataType.Double, Infinity, StatusCodes.BadOutOfRange],
      ];
      for (const [what, nodeId, dataType, value, expected] of cases) {
        const status = await write(s.session, nodeId, dataType, value);
        assert.equal(status.name, expected.name, what);
      }
      const call = await s.session.call({ objectId: id("Conveyor"), methodId: id("Conveyor.Release"),
                                          inputArguments: [{ dataType: DataType.String, value: "NO_SUCH_VAR" }] });
      assert.equal(call.statusCode, StatusCodes.BadInvalidArgument);
      assert.deepEqual((await h.apiState(web.url)).forces, {});
    });

    await t.test("writes of each type arrive as the literal the API reads back", async () => {
      const cases = [
        ["RES0__INSTANCE3.BLINK_TIMER.PT", DataType.Double, 1500.25, "T#1s500ms250us"],
        ["RES0__INSTANCE3.BLINK_TIMER.PHASE", DataType.SByte, -5, "-5"],
        ["RES0__INSTANCE0.INPUT_02", DataType.Boolean, false, "FALSE"],
      ];
      for (const [path, dataType, value, text] of cases) {
        assert.equal(await write(s.session, id(path), dataType, value), StatusCodes.Good, path);
        const v = state.vars.find((x) => x.path === path);
        assert.equal((await h.apiState(web.url)).forces[String(v.i)].text, text, path);
      }
      const name = "RES0__INSTANCE3.BLINK_TIMER.PT";
      const call = await s.session.call({ objectId: id("Conveyor"), methodId: id("Conveyor.Release"),
                                          inputArguments: [{ dataType: DataType.String, value: name }] });
      assert.equal(call.statusCode, StatusCodes.Good);
      const left = Object.keys((await h.apiState(web.url)).forces).sort();
      assert.deepEqual(left, ["2", "23"]);
      await h.apiPost(web.url, "/api/release", { all: true, restore: true });
    });
  });

  test(`${server.name}: every variable is BadCommunicationError while the API is away, then Good again`, async (t) => {
    // A port below the ephemeral range, where no outgoing connection (the
    // gateway's own attempts while the server is away among them) can take
    // it before the server comes back on it.
    let web = await server.start(await h.freePort());
    const port = web.port;
    const gw = await h.startGateway(web.url);
    const s = await h.openSession(gw.endpoint);
    t.after(async () => {
      await h.closeSession(s);
      await h.stopProcess(gw, "SIGTERM");
      await h.stopProcess(web);
    });
    const item = await h.monitor(s.session, id("RES0__INSTANCE3.BLINK_TIMER.ET"));
    assert.equal((await item.next()).statusCode, StatusCodes.Good);
    await h.stopProcess(web);
    // The values that came before the loss are still queued: the loss follows them.
    let dv = await item.next(15000);
    for (let k = 0; dv.statusCode === StatusCodes.Good && k < 1000; k++) dv = await item.next(15000);
    assert.equal(dv.statusCode, StatusCodes.BadCommunicationError);
    const read = await readValue(s.session, id("RES0__INSTANCE4.OUTPUT_00"));
    assert.equal(read.statusCode, StatusCodes.BadCommunicationError);
    assert.equal(await write(s.session, id("RES0__INSTANCE0.INPUT_05"), DataType.Boolean, true),
                 StatusCodes.BadCommunicationError);

    web = await server.start(port);
    dv = await item.next(30000);
    assert.equal(dv.statusCode, StatusCodes.Good);
    assert.equal(typeof dv.value.value, "number");
    assert.equal((await readValue(s.session, id("RES0__INSTANCE4.OUTPUT_00"))).statusCode, StatusCodes.Good);
  });
}
