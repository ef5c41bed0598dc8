import { test } from "node:test";
import assert from "node:assert/strict";
import {
  MAX_TICKER,
  bindingsOf,
  learnOutcome,
  messageText,
  readMapping,
  readMidiConfig,
  readMidiPorts,
  readMidiStatus,
  readTicker,
} from "../src/lib/midi";

const XSS = "<img src=x onerror=alert(1)>";

test("a MIDI status of the wrong shape reads as no device, no mapping and nothing to learn", () => {
  const broken = {
    connected: "yes",
    device_name: 5,
    mapping: [],
    recent_messages: {},
    learning: 7,
    actions: [],
    listener: 1,
  };
  for (const raw of [null, undefined, 42, "text", [], broken]) {
    assert.deepEqual(readMidiStatus(raw), {
      connected: false,
      deviceName: "",
      mapping: [],
      recent: [],
      learning: null,
      actions: [],
      listener: false,
    });
  }
});

test("actions keep the catalog order; ids that could not name a route are dropped", () => {
  const s = readMidiStatus({
    actions: {
      blackout: { label: "Blackout (panic)", kind: "momentary", tooltip: XSS },
      full_flash: { label: "Manual full flash", kind: "momentary" },
      strobe_multiplier: { kind: 3 },
      "../quit": { label: "x" },
      "": { label: "empty" },
      broken: "not an object",
    },
    learning: "full_flash",
  });
  assert.deepEqual(s.actions, [
    { id: "blackout", label: "Blackout (panic)", kind: "momentary", tooltip: XSS },
    { id: "full_flash", label: "Manual full flash", kind: "momentary", tooltip: "" },
    { id: "strobe_multiplier", label: "strobe_multiplier", kind: "", tooltip: "" },
  ]);
  assert.equal(s.learning, "full_flash");
  assert.equal(readMidiStatus({ learning: "../x" }).learning, null);
});

test("the mapping reads backwards into the bindings of each action", () => {
  const mapping = readMapping({
    cc: { "20": "full_flash", "1": "strobe_multiplier", "128": "blackout", "-1": "blackout" },
    notes: { "37": "full_flash", "36": "blackout", x: "blackout", "1.5": "blackout", "38": 5, "39": "" },
  });
  const cases: [string, string[]][] = [
    ["blackout", ["note 36"]],
    ["full_flash", ["note 37", "cc 20"]],
    ["strobe_multiplier", ["cc 1"]],
    ["unbound", []],
  ];
  for (const [action, want] of cases) assert.deepEqual(bindingsOf(mapping, action), want, action);
  assert.deepEqual(readMapping({ notes: [], cc: "x" }), []);
});

test("the ticker drops malformed messages, shows the newest first and keeps only the last few", () => {
  const valid = Array.from({ length: 40 }, (_, i) => ({ type: i % 2 ? "cc" : "note", number: i, value: 100, ts: 1000 + i }));
  const junk = [
    { type: "sysex", number: 1, value: 1, ts: 5000 },
    { type: "note", number: 128, value: 1, ts: 5000 },
    { type: "note", number: 1, value: -1, ts: 5000 },
    { type: "cc", number: 1.5, value: 1, ts: 5000 },
    { type: "cc", number: "7", value: 1, ts: 5000 },
    null,
  ];
  for (const [name, list] of [
    ["oldest first", [...valid, ...junk]],
    ["newest first", [...junk, ...valid].reverse()],
  ] as const) {
    const t = readTicker(list);
    assert.equal(t.length, MAX_TICKER, name);
    assert.deepEqual(t.slice(0, 2).map(messageText), ["cc 39 · 100", "note 38 · 100"], name);
  }
  // Without usable time stamps, later in the list counts as newer.
  const same = readTicker([{ type: "note", number: 36, value: 100 }, { type: "cc", number: 20, value: 64, ts: "x" }]);
  assert.deepEqual(same.map(messageText), ["cc 20 · 64", "note 36 · 100"]);
});

test("a learn reports the new binding, or that nothing arrived", () => {
  const cases: [string[], string[], string][] = [
    [["note 37"], ["cc 20"], "Learned: cc 20"],
    [[], ["note 40"], "Learned: note 40"],
    [["note 37"], ["note 37", "cc 20"], "Learned: cc 20"],
    [["note 37"], ["note 37"], "Nothing received"],
    [[], [], "Nothing received"],
    [["note 37", "cc 20"], ["note 37"], "Learned: note 37"],
  ];
  for (const [before, after, want] of cases) assert.equal(learnOutcome(before, after), want, `${before} → ${after}`);
});

test("ports and settings read with their defaults; port names stay text and the lists are capped", () => {
  const p = readMidiPorts({ input: [XSS, 3, "", "BF Pad:out"], output: "x", connected: "true" });
  assert.deepEqual(p, { input: [XSS, "BF Pad:out"], output: [], connected: false });
  const many = Array.from({ length: 100 }, (_, i) => `Port ${i}`);
  assert.equal(readMidiPorts({ output: many }).output.length, 64);
  assert.deepEqual(readMidiConfig({ enabled: true, input_port: "BF Pad:out", output_port: null }), {
    enabled: true,
    inputPort: "BF Pad:out",
    outputPort: "auto",
  });
  assert.deepEqual(readMidiConfig([]), { enabled: false, inputPort: "auto", outputPort: "auto" });
});
