import { test } from "node:test";
import assert from "node:assert/strict";
import type { MidiAction } from "../src/lib/midi";
import { readSnapshot } from "../src/lib/snapshot";
import {
  HOLD_PUSHES,
  MAX_GLIDE_MS,
  SOURCE_CHOICES,
  STRIP_FROM_MS,
  STRIP_TO_MS,
  addRow,
  advanceNote,
  afterPush,
  appliedText,
  barText,
  bpmText,
  choiceLabel,
  configBody,
  countBeats,
  delayBody,
  delayOutcome,
  delaySetting,
  delayText,
  faders,
  formOf,
  isTapKey,
  lastBeatText,
  latencyText,
  leadText,
  lockText,
  phaseAt,
  readSettings,
  readSyncStatus,
  saveOutcome,
  sliderDelay,
  sourceLabel,
  stripTicks,
  trackerBpmText,
  typingIn,
  type CommandRow,
  type Focused,
  type HeldDelay,
  type KeyPress,
  type OutputDelay,
  type SyncForm,
  type Tracker,
} from "../src/lib/sync";
import { XSS, answer } from "./helpers";

const SETTINGS = { beat_source: "auto", os2l: { enabled: true, port: 9996, listen_lan: false, commands: { "1": "strobe_multiplier" } } };

/** A status as the running sync part pushes it. */
const RUNNING = {
  enabled: true,
  source: "os2l",
  locked: true,
  bpm: 128,
  phase: 0.25,
  last_beat_age: 0.1,
  os2l_beats: { locked: true, bpm: 128, phase: 0.25, last_beat_age: 0.1 },
  os2l: {
    enabled: true,
    listening: true,
    error: "",
    lan: false,
    address: "127.0.0.1:9996",
    port: 9996,
    messages: 17,
    clients: [{ address: "127.0.0.1:40000", connected_at: 1700000000, messages: 17 }],
  },
  settings: SETTINGS,
};

const OFF = {
  enabled: false,
  source: "onsets",
  locked: false,
  bpm: 0,
  phase: 0,
  lastBeatAge: null,
  djBeats: { locked: false, bpm: 0 },
  os2l: null,
  osc: null,
  dnssd: null,
  output: null,
  tracker: null,
  settings: null,
};

test("the pushed sync status reads whole; before sync runs, or in a payload of the wrong shape, it reads as off", () => {
  const { port: _port, clients: _clients, ...server } = RUNNING.os2l;
  assert.deepEqual(readSyncStatus(RUNNING), {
    enabled: true,
    source: "os2l",
    locked: true,
    bpm: 128,
    phase: 0.25,
    lastBeatAge: 0.1,
    djBeats: { locked: true, bpm: 128 },
    // The server part as it came, without the port (the address has it).
    os2l: { ...server, clients: [{ address: "127.0.0.1:40000", connectedAt: 1700000000, messages: 17 }] },
    // A server without the OSC remote, the announcement and the output delay.
    osc: null,
    dnssd: null,
    output: null,
    tracker: null,
    settings: {
      beatSource: "auto",
      os2lEnabled: true,
      port: 9996,
      listenLan: false,
      commands: [{ id: "1", action: "strobe_multiplier" }],
      osc: null,
      outputDelayMs: null,
    },
  });
  const broken = { enabled: "true", source: "midi", locked: 1, bpm: "128", phase: null, last_beat_age: -1, os2l: [], settings: "x" };
  assert.deepEqual(readSyncStatus({ enabled: false, source: "audio", locked: false }), { ...OFF, source: "audio" }, "as the server says it before sync runs");
  for (const raw of [undefined, null, 7, [], broken]) {
    assert.deepEqual(readSyncStatus(raw), OFF, JSON.stringify(raw));
  }
  // The snapshot carries it; a server without the sync part pushes none.
  assert.equal(readSnapshot({ sync: RUNNING }).sync.source, "os2l");
  assert.deepEqual(readSnapshot({}).sync, OFF);
});

test("numbers that would break the metronome or the lists never reach the view; addresses stay text", () => {
  const phases: [unknown, number][] = [
    [1, 0],
    [1.5, 0.5],
    [-0.25, 0.75],
    [NaN, 0],
    [Infinity, 0],
  ];
  for (const [phase, want] of phases) assert.equal(readSyncStatus({ phase }).phase, want, String(phase));
  const s = readSyncStatus({
    bpm: -5,
    last_beat_age: "0.2",
    os2l: {
      enabled: true,
      messages: -3,
      error: "  port in use  ",
      clients: [{ address: XSS, connected_at: -1, messages: 2.7 }, "junk", ...Array.from({ length: 30 }, () => ({ address: "127.0.0.1:1" }))],
    },
  });
  assert.equal(s.bpm, 0);
  assert.equal(s.lastBeatAge, null);
  assert.equal(s.os2l?.messages, 0);
  assert.equal(s.os2l?.error, "port in use");
  assert.equal(s.os2l?.clients.length, 16, "no more than the server's 16 clients");
  assert.deepEqual(s.os2l?.clients.slice(0, 2), [
    { address: XSS, connectedAt: 0, messages: 2 },
    { address: "", connectedAt: 0, messages: 0 },
  ]);
});

/** The parts a server with the OSC remote, the announcement and the output delay adds. */
const OSC_SETTINGS = { ...SETTINGS, output_delay_ms: 250, osc: { enabled: true, port: 8000, listen_lan: true } };
const WITH_REMOTE = {
  ...RUNNING,
  osc: {
    enabled: true,
    listening: true,
    error: "",
    lan: true,
    address: "0.0.0.0:8000",
    port: 8000,
    packets: 9,
    unknown: 2,
    ignored: 1,
    last_address: "/beatforge/fader/frost_amount",
  },
  dnssd: { state: "registered", message: "Announced as _os2l._tcp 'Beatforge' on port 9996", name: "Beatforge" },
  output: { delay_ms: 250, applied_ms: 250, latency_ms: 12.5, lead_ms: 30 },
  settings: OSC_SETTINGS,
};

test("the OSC server, the announcement and the output delay read whole; parts a server does not send read as null", () => {
  const s = readSyncStatus(WITH_REMOTE);
  assert.deepEqual(s.osc, {
    enabled: true,
    listening: true,
    error: "",
    lan: true,
    address: "0.0.0.0:8000",
    packets: 9,
    unknown: 2,
    ignored: 1,
    lastAddress: "/beatforge/fader/frost_amount",
  });
  assert.deepEqual(s.dnssd, WITH_REMOTE.dnssd);
  assert.deepEqual(s.output, { delayMs: 250, appliedMs: 250, latencyMs: 12.5, leadMs: 30 });
  assert.deepEqual([s.settings?.osc, s.settings?.outputDelayMs], [{ enabled: true, port: 8000, listenLan: true }, 250]);
  // The push carries them too.
  assert.deepEqual(readSnapshot({ sync: WITH_REMOTE }).sync.output, s.output);
});

test("broken OSC counters, announcements and delays never reach the view", () => {
  const osc = readSyncStatus({ osc: { enabled: true, packets: -1, unknown: 1.9, ignored: {}, last_address: XSS, error: " bind failed " } }).osc;
  assert.deepEqual(osc, { enabled: true, listening: false, error: "bind failed", lan: false, address: "", packets: 0, unknown: 1, ignored: 0, lastAddress: XSS });

  const dnssd: [string, unknown, unknown][] = [
    ["as sent", { state: "no_daemon", message: "No Avahi daemon: DJ software connects by address", name: "" },
      { state: "no_daemon", message: "No Avahi daemon: DJ software connects by address", name: "" }],
    ["no message: the state's own line", { state: "local_only" }, { state: "local_only", message: "Not announced: the OS2L server listens on this machine only.", name: "" }],
    ["a state this page does not know", { state: "paused", message: "?" }, null],
    ["a name from the object's prototype", { state: "toString", message: "?" }, null],
    ["not an object", "registered", null],
  ];
  for (const [name, raw, want] of dnssd) assert.deepEqual(readSyncStatus({ dnssd: raw }).dnssd, want, name);

  const output: [string, unknown, unknown][] = [
    ["beyond the range", { delay_ms: 5000, applied_ms: -400, latency_ms: -3, lead_ms: NaN }, { delayMs: 1000, appliedMs: -100, latencyMs: 0, leadMs: 0 }],
    ["only the setting", { delay_ms: -50 }, { delayMs: -50, appliedMs: 0, latencyMs: 0, leadMs: 0 }],
    ["no setting", { applied_ms: 10 }, null],
    ["the setting as text", { delay_ms: "250" }, null],
    ["not an object", [250], null],
  ];
  for (const [name, raw, want] of output) assert.deepEqual(readSyncStatus({ output: raw }).output, want, name);

  const oscParts: [string, unknown, unknown][] = [
    ["an empty OSC part takes the defaults: off", {}, { enabled: false, port: 8000, listenLan: false }],
    ["a port out of range", { enabled: true, port: 0, listen_lan: "yes" }, { enabled: true, port: 8000, listenLan: false }],
    ["not a map", "on", null],
  ];
  for (const [name, raw, want] of oscParts) assert.deepEqual(readSettings({ osc: raw })?.osc, want, name);
  assert.deepEqual(
    [0, 2000, -400, "250", null].map((d) => readSettings({ output_delay_ms: d })?.outputDelayMs),
    [0, 1000, -100, null, null],
  );
});

test("settings read with the server's defaults; the command map keeps whole ids by number and action names only", () => {
  const s = readSettings({
    beat_source: "midi",
    os2l: {
      port: 70000,
      listen_lan: "yes",
      commands: { "10": "frost_amount", "2": "iris_response", "007": "zoom_pulse_amount", x: "frost_amount", "-1": "frost_amount", "1.5": "frost_amount", "3": 4, "4": "../quit" },
    },
  });
  assert.deepEqual(s, {
    beatSource: "auto",
    os2lEnabled: true,
    port: 9996,
    listenLan: false,
    commands: [
      { id: "2", action: "iris_response" },
      { id: "7", action: "zoom_pulse_amount" },
      { id: "10", action: "frost_amount" },
    ],
    osc: null,
    outputDelayMs: null,
  });
  assert.equal(readSettings({ os2l: { enabled: false } })?.os2lEnabled, false);
  assert.equal(readSettings([]), null);
});

test("the live texts: BPM to one decimal, the lock and the last beat", () => {
  const cases: [string, string][] = [
    [bpmText(128), "128.0"],
    [bpmText(127.96), "128.0"],
    [bpmText(0), "—"],
    [lockText(true), "Locked"],
    [lockText(false), "Listening for beats"],
    [lastBeatText(null), "No beat yet"],
    [lastBeatText(0.44), "Last beat 0.4 s ago"],
    [lastBeatText(150), "Last beat 2 min ago"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

/** The tracker part as the server sends it at 128 BPM: 9 grid beats ending on the next one, 8 kicks. */
const TRACKER = {
  state: "locked",
  bpm: 127.96,
  confidence: 0.83,
  bar_beat: 3,
  bar_confidence: 0.6,
  phase: 0.25,
  predicted_ms: [-3750, -3281.2, -2812.5, -2343.7, -1875, -1406.2, -937.5, -468.7, 187.5],
  heard_ms: [-3760.1, -3290, -2820.4, -2350, -1880.2, -1410, -940.3, -12],
};

const READ_TRACKER: Tracker = {
  state: "locked",
  bpm: 127.96,
  confidence: 0.83,
  barBeat: 3,
  barConfidence: 0.6,
  phase: 0.25,
  predictedMs: TRACKER.predicted_ms,
  heardMs: TRACKER.heard_ms,
};

/** A tracker that knows nothing yet: what every broken field reads as. */
const BLANK_TRACKER: Tracker = { state: "searching", bpm: 0, confidence: 0, barBeat: 0, barConfidence: 0, phase: 0, predictedMs: [], heardMs: [] };

const offsets = (n: number, step: number) => Array.from({ length: n }, (_, i) => -step * (n - 1 - i));

test("the beat tracker reads whole; a server without it reads as none; broken fields read as knowing nothing", () => {
  const cases: [string, unknown, Tracker | null][] = [
    ["as sent", TRACKER, READ_TRACKER],
    ["missing", undefined, null],
    ["null", null, null],
    ["not an object", "locked", null],
    ["a list", [TRACKER], null],
    ["empty", {}, BLANK_TRACKER],
    ["wrong types", { state: 1, bpm: "128", confidence: "0.8", bar_beat: "3", bar_confidence: true, phase: {}, predicted_ms: "-500", heard_ms: { 0: -12 } }, BLANK_TRACKER],
    ["not finite", { state: "holding", bpm: NaN, confidence: Infinity, bar_confidence: NaN, phase: -Infinity }, { ...BLANK_TRACKER, state: "holding" }],
    ["a state this page does not know", { ...TRACKER, state: "warming" }, { ...READ_TRACKER, state: "searching" }],
    ["a state from the object's prototype", { ...TRACKER, state: "toString" }, { ...READ_TRACKER, state: "searching" }],
    ["out of range", { state: "lost", bpm: -5, confidence: 1.7, bar_beat: 5, bar_confidence: -0.2, phase: 1.25 },
      { ...BLANK_TRACKER, state: "lost", confidence: 1, phase: 0.25 }],
    ["a tempo no music has", { bpm: 1e9 }, BLANK_TRACKER],
    ["a bar beat between two", { bar_beat: 2.5 }, BLANK_TRACKER],
    ["no bar beat", { bar_beat: 0, bar_confidence: 0.2 }, { ...BLANK_TRACKER, barConfidence: 0.2 }],
    ["the last beat of the bar", { bar_beat: 4 }, { ...BLANK_TRACKER, barBeat: 4 }],
    ["entries that are not numbers", { predicted_ms: [NaN, "12", null, -500, Infinity, -100], heard_ms: [{}, -7, [-3]] },
      { ...BLANK_TRACKER, predictedMs: [-500, -100], heardMs: [-7] }],
    ["out of order", { predicted_ms: [-100, 200, -500], heard_ms: [-1, -300] }, { ...BLANK_TRACKER, predictedMs: [-500, -100, 200], heardMs: [-300, -1] }],
    ["oversize lists keep their newest entries", { predicted_ms: offsets(50, 100), heard_ms: offsets(1000, 10) },
      { ...BLANK_TRACKER, predictedMs: offsets(9, 100), heardMs: offsets(8, 10) }],
  ];
  for (const [name, raw, want] of cases) assert.deepEqual(readSyncStatus({ ...RUNNING, tracker: raw }).tracker, want, name);
  // The push carries it.
  assert.deepEqual(readSnapshot({ sync: { ...RUNNING, tracker: TRACKER } }).sync.tracker, READ_TRACKER);
});

test("the grid strip places each offset by its time from 4 s ago (left edge) to 1 s ahead (right edge); those outside are dropped", () => {
  const cases: [string, number[], { left: number; ahead: boolean }[]][] = [
    ["the left edge", [STRIP_FROM_MS], [{ left: 0, ahead: false }]],
    ["half way", [-1500], [{ left: 50, ahead: false }]],
    ["now", [0], [{ left: 80, ahead: false }]],
    ["the next beat", [500], [{ left: 90, ahead: true }]],
    ["the right edge", [STRIP_TO_MS], [{ left: 100, ahead: true }]],
    ["to a hundredth of a percent", [-3281.2], [{ left: 14.38, ahead: false }]],
    ["too old", [-4000.5, -1e9], []],
    ["too far ahead", [1000.5, 1e9], []],
    ["not a number", [NaN, -Infinity, Infinity], []],
    ["only those inside, in their order", [-5000, -3000, -1000, 0, 1500], [{ left: 20, ahead: false }, { left: 60, ahead: false }, { left: 80, ahead: false }]],
    ["none", [], []],
  ];
  for (const [name, ms, want] of cases) assert.deepEqual(stripTicks(ms), want, name);
  const { predictedMs, heardMs } = READ_TRACKER;
  assert.equal(stripTicks(predictedMs).length, 9, "at 128 BPM all nine grid beats fit");
  assert.deepEqual(stripTicks(predictedMs).map((t) => t.ahead), [...Array(8).fill(false), true], "only the last one is to come");
  assert.equal(stripTicks(heardMs).length, 8);
});

test("the tracker's texts: the tempo to one decimal with its unit, and where the bar is with how sure", () => {
  const cases: [string, string][] = [
    [trackerBpmText(127.96), "128.0 BPM"],
    [trackerBpmText(90), "90.0 BPM"],
    [trackerBpmText(0), "—"],
    [barText(READ_TRACKER), "Beat 3 of 4 in the bar (bar confidence 60%)"],
    [barText({ ...READ_TRACKER, barBeat: 0, barConfidence: 0.12 }), "Bar position not known (bar confidence 12%)"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("whose beats lead, in words: the audio's are the grid where a tracker runs, the bass onsets where none does", () => {
  const tracker = READ_TRACKER;
  const cases: [unknown, Tracker | null, string][] = [
    ["os2l", tracker, "DJ software (OS2L)"],
    ["tap", tracker, "Taps"],
    ["audio", tracker, "Audio beat grid"],
    ["onsets", tracker, "Bass onsets"],
    ["audio", null, "Bass onsets"],
    ["tap", null, "Taps"],
    // The beats that are always there, claiming no grid.
    ["midi", tracker, "Bass onsets"],
    [7, null, "Bass onsets"],
  ];
  for (const [source, t, want] of cases) assert.equal(sourceLabel(readSyncStatus({ source }).source, t), want, `${String(source)}, ${t ? "tracker" : "none"}`);
});

test("each beat source setting reads back and saves as itself, with the label the form shows", () => {
  const settings: [unknown, string, string][] = [
    ["auto", "auto", "Automatic"],
    ["os2l", "os2l", "DJ software"],
    ["audio", "audio", "Audio beat grid"],
    ["onsets", "onsets", "Bass onsets"],
    ["tap", "auto", "Automatic"],
    [null, "auto", "Automatic"],
  ];
  for (const [raw, want, label] of settings) {
    const read = readSettings({ ...SETTINGS, beat_source: raw });
    assert.ok(read);
    assert.equal(read.beatSource, want, String(raw));
    assert.equal(choiceLabel(read.beatSource), label, String(raw));
    const sent = configBody(formOf(read), ["strobe_multiplier"]);
    assert.ok("body" in sent);
    assert.equal(sent.body.beat_source, want, String(raw));
  }
  assert.deepEqual(SOURCE_CHOICES.map((c) => c.id), ["auto", "os2l", "audio", "onsets"], "one radio each, in this order");
});

const output = (change: Partial<OutputDelay> = {}): OutputDelay => ({ delayMs: 0, appliedMs: 0, latencyMs: 0, leadMs: 0, ...change });

test("the output delay texts: the setting with its sign, what is in effect, the latency and the lead", () => {
  const cases: [string, string][] = [
    [delayText(250), "250 ms"],
    [delayText(0), "0 ms (none)"],
    [delayText(-50), "-50 ms (advance)"],
    [appliedText(output({ appliedMs: 250 })), "in effect: 250 ms"],
    [appliedText(output({ appliedMs: -40 })), "in effect: -40 ms"],
    [appliedText(null), "in effect: —"],
    [latencyText(output({ latencyMs: 0.42 })), "0.4 ms"],
    [latencyText(output({ latencyMs: 12.6 })), "13 ms"],
    [latencyText(output({ latencyMs: 8 })), "8 ms"],
    [latencyText(null), "—"],
    [leadText(output({ leadMs: 30 })), "30 ms"],
    [leadText(null), "—"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("the slider's value goes on the 5 ms step inside -100..1000 ms; it starts from the saved setting", () => {
  const cases: [string, number | null][] = [
    ["250", 250],
    ["252", 250],
    ["253", 255],
    ["-2", 0],
    ["-100", -100],
    ["2000", 1000],
    ["-500", -100],
    ["", null],
    [" ", null],
    ["abc", null],
  ];
  for (const [raw, want] of cases) assert.equal(sliderDelay(raw), want, JSON.stringify(raw));
  assert.ok(Object.is(sliderDelay("-2"), 0), "no -0 to read \"-0 ms\"");
  assert.deepEqual(delayBody(252), { output_delay_ms: 250 });
  assert.deepEqual(delayBody(-1000), { output_delay_ms: -100 });

  const running = readSyncStatus(WITH_REMOTE);
  const starts: [string, ReturnType<typeof readSyncStatus> | null, number | null][] = [
    ["the saved setting", { ...running, output: output({ delayMs: 100 }) }, 250],
    ["the running one when the settings lack it", { ...running, settings: null }, 250],
    ["a server without the delay", readSyncStatus(RUNNING), null],
    ["before the first push", null, null],
  ];
  for (const [name, status, want] of starts) assert.equal(delaySetting(status), want, name);
});

test("an advance without a locked clock says why it does nothing; a delay, or an advance in effect, says nothing", () => {
  const cases: [string, number, OutputDelay | null, boolean][] = [
    ["advance, no clock locked", -50, output({ delayMs: -50 }), true],
    ["advance in effect", -50, output({ delayMs: -50, appliedMs: -50 }), false],
    ["delay", 250, output({ delayMs: 250, appliedMs: 250 }), false],
    ["no delay", 0, output(), false],
    ["a server that does not say what is in effect", -50, null, false],
  ];
  for (const [name, setting, out, says] of cases) {
    const note = advanceNote(setting, out);
    assert.equal(note !== "", says, name);
    if (says) assert.match(note, /locked beat clock/);
  }
});

test("the thumb stays where it was let go until a push shows the value, or a few pushes did not", () => {
  let held: HeldDelay | null = { value: 250, pushes: 0 };
  held = afterPush(held, 0);
  assert.deepEqual(held, { value: 250, pushes: 1 }, "a push built before the write");
  assert.equal(afterPush(held, 250), null, "the push shows it");
  // Another window moved it meanwhile: its value wins after a few pushes.
  let other: HeldDelay | null = { value: 250, pushes: 0 };
  let pushes = 0;
  while (other) {
    other = afterPush(other, 400);
    pushes++;
  }
  assert.equal(pushes, HOLD_PUSHES);
  assert.equal(afterPush(null, 250), null);
});

test("a delay write's answer: nothing to say when it runs, else the restart or the refusal", () => {
  const cases: [string, ReturnType<typeof answer>, unknown][] = [
    ["applied", answer(200, { ok: true, live: true, restart_required: false, sync: WITH_REMOTE }), null],
    ["sync off for this run", answer(200, { ok: true, live: false, restart_required: true, error: "Sync is off for this run" }),
      { level: "warn", text: "Saved — restart Beatforge to apply. Sync is off for this run." }],
    ["refused", answer(400, { ok: false, error: "output_delay_ms must be a number of milliseconds from -100 to 1000" }),
      { level: "error", text: "Not saved: output_delay_ms must be a number of milliseconds from -100 to 1000" }],
    ["server gone", answer(0, {}, "The server cannot be reached."), { level: "error", text: "Not saved: The server cannot be reached." }],
  ];
  for (const [name, r, want] of cases) assert.deepEqual(delayOutcome(r), want, name);
});

test("the metronome moves on at the clock's tempo from the last snapshot, and only while locked", () => {
  // At 120 BPM a beat lasts 500 ms.
  const mark = { phase: 0.25, bpm: 120, locked: true, at: 1000 };
  const cases: [string, Partial<typeof mark>, number, number][] = [
    ["on arrival", {}, 1000, 0.25],
    ["a frame timed before the snapshot arrived", {}, 990, 0.25],
    ["half a beat later", {}, 1250, 0.75],
    ["past the next beat", {}, 1500, 0.25],
    ["a stalled link stops it", {}, 1000 + 10 * MAX_GLIDE_MS, phaseAt(mark, 1000 + MAX_GLIDE_MS)],
    ["an unlocked clock stays put", { locked: false }, 1250, 0.25],
    ["a clock without tempo stays put", { bpm: 0 }, 1250, 0.25],
  ];
  for (const [name, change, now, want] of cases) assert.ok(Math.abs(phaseAt({ ...mark, ...change }, now) - want) < 1e-9, name);

  const beats: [number, number, number][] = [
    [0.97, 0.02, 1],
    [0.6, 0.05, 1],
    [0.3, 0.6, 0],
    [0.52, 0.5, 0],
  ];
  for (const [before, after, more] of beats) assert.equal(countBeats(5, before, after), 5 + more, `${before} → ${after}`);
});

test("T taps unless it is typed into a field or pressed with a modifier or held", () => {
  const key = (k: Partial<KeyPress>): KeyPress => ({ key: "t", ctrlKey: false, metaKey: false, altKey: false, repeat: false, ...k });
  const on = (tagName: string, more: Partial<Focused> = {}): Focused => ({ tagName, ...more });
  const cases: [string, KeyPress, Focused | null, boolean][] = [
    ["t on the page", key({}), null, true],
    ["T with shift", key({ key: "T" }), on("BODY"), true],
    ["t on a button", key({}), on("BUTTON"), true],
    ["t on a switch", key({}), on("INPUT", { type: "checkbox" }), true],
    ["t on a radio", key({}), on("input", { type: "radio" }), true],
    ["another key", key({ key: "y" }), null, false],
    ["ctrl+t", key({ ctrlKey: true }), null, false],
    ["cmd+t", key({ metaKey: true }), null, false],
    ["alt+t", key({ altKey: true }), null, false],
    ["held down", key({ repeat: true }), null, false],
    ["typed in a text field", key({}), on("INPUT", { type: "text" }), false],
    ["typed in an input without a type", key({}), on("INPUT"), false],
    ["picking an option by its letter", key({}), on("SELECT"), false],
    ["typed in a text area", key({}), on("TEXTAREA"), false],
    ["typed in editable text", key({}), on("DIV", { isContentEditable: true }), false],
  ];
  for (const [name, k, focused, want] of cases) assert.equal(isTapKey(k, focused), want, name);
  assert.equal(typingIn(null), false);
});

const FADERS = ["strobe_multiplier", "frost_amount"];
const row = (key: number, id: string, action = "strobe_multiplier"): CommandRow => ({ key, id, action });
const form = (change: Partial<SyncForm> = {}): SyncForm => ({
  beatSource: "audio",
  os2lEnabled: true,
  port: "9996",
  listenLan: false,
  commands: [],
  osc: null,
  ...change,
});

test("Save sends the whole form with the command table as one map, ids as numbers without leading zeros", () => {
  assert.deepEqual(configBody(form({ port: " 9000 ", listenLan: true, commands: [row(0, "02"), row(1, " 10 ", "frost_amount")] }), FADERS), {
    body: {
      beat_source: "audio",
      os2l: { enabled: true, port: 9000, listen_lan: true, commands: { "2": "strobe_multiplier", "10": "frost_amount" } },
    },
  });
  // No rows clears the saved map; the server replaces it whole.
  assert.deepEqual(configBody(form({ os2lEnabled: false }), FADERS), {
    body: { beat_source: "audio", os2l: { enabled: false, port: 9996, listen_lan: false, commands: {} } },
  });
  // Without the catalog the server judges the actions.
  assert.ok("body" in configBody(form({ commands: [row(0, "1", "whatever")] }), []));
  // What the server holds comes back unchanged through the form.
  const saved = readSettings(SETTINGS);
  assert.ok(saved);
  assert.deepEqual(configBody(formOf(saved), FADERS), { body: SETTINGS });
});

test("Save sends the OSC part when the server has one, with the port as a number; the delay is the slider's alone", () => {
  const osc = { enabled: true, port: " 9000 ", listenLan: true };
  assert.deepEqual(configBody(form({ osc }), FADERS), {
    body: {
      beat_source: "audio",
      os2l: { enabled: true, port: 9996, listen_lan: false, commands: {} },
      osc: { enabled: true, port: 9000, listen_lan: true },
    },
  });
  const saved = readSettings(OSC_SETTINGS);
  assert.ok(saved);
  const { output_delay_ms: _delay, ...sent } = OSC_SETTINGS;
  assert.deepEqual(configBody(formOf(saved), FADERS), { body: sent }, "no output_delay_ms: a Save never undoes the slider");
});

test("a form the server would refuse is not sent, and says why", () => {
  const cases: [string, Partial<SyncForm>, string][] = [
    ["port 0", { port: "0" }, "The OS2L port must be a whole number from 1 to 65535."],
    ["port too high", { port: "65536" }, "The OS2L port must be a whole number from 1 to 65535."],
    ["port blank", { port: "" }, "The OS2L port must be a whole number from 1 to 65535."],
    ["port not a number", { port: "99x" }, "The OS2L port must be a whole number from 1 to 65535."],
    ["OSC port 0", { osc: { enabled: true, port: "0", listenLan: false } }, "The OSC port must be a whole number from 1 to 65535."],
    ["OSC port blank, even while off", { osc: { enabled: false, port: "", listenLan: false } }, "The OSC port must be a whole number from 1 to 65535."],
    ["OSC port with a sign", { osc: { enabled: true, port: "+8000", listenLan: false } }, "The OSC port must be a whole number from 1 to 65535."],
    ["blank id", { commands: [row(0, " ")] }, "Type a command id in each row, or remove the row."],
    ["fraction", { commands: [row(0, "1.5")] }, "Command id “1.5” must be a whole number from 0 to 999999."],
    ["negative", { commands: [row(0, "-1")] }, "Command id “-1” must be a whole number from 0 to 999999."],
    ["same id twice", { commands: [row(0, "1"), row(1, "01", "frost_amount")] }, "Command 1 is listed twice."],
    ["not a fader", { commands: [row(0, "3", "blackout")] }, "Pick a fader for command 3."],
    ["no fader picked", { commands: [row(0, "3", "")] }, "Pick a fader for command 3."],
  ];
  for (const [name, change, want] of cases) assert.deepEqual(configBody(form(change), FADERS), { error: want }, name);
});

test("a new command row takes the lowest free id and a key of its own", () => {
  let rows: CommandRow[] = [];
  rows = addRow(rows, "strobe_multiplier");
  rows = addRow(rows, "frost_amount");
  assert.deepEqual(rows, [row(0, "1"), row(1, "2", "frost_amount")]);
  const gap = addRow([row(4, "2"), row(7, "03")], "frost_amount");
  assert.deepEqual(gap[2], row(8, "1", "frost_amount"));
  const next = addRow(gap.filter((r) => r.key !== 4), "frost_amount");
  assert.equal(next[2].id, "2", "a removed row's id is free again");
  assert.equal(new Set(next.map((r) => r.key)).size, 3);
});

test("only the catalog's faders can be mapped to commands", () => {
  const action = (id: string, kind: string): MidiAction => ({ id, label: id, kind, tooltip: "" });
  const catalog = [action("blackout", "momentary"), action("strobe_multiplier", "continuous"), action("frost_amount", "continuous"), action("x", "")];
  assert.deepEqual(faders(catalog).map((a) => a.id), ["strobe_multiplier", "frost_amount"]);
});

test("a Save's answer says whether it runs now, waits for a restart, or was refused with the reason", () => {
  const synced = (error: string) => ({ ...RUNNING, os2l: { ...RUNNING.os2l, error } });
  const oscSynced = (error: string, oscError: string) => ({ ...WITH_REMOTE, os2l: { ...RUNNING.os2l, error }, osc: { ...WITH_REMOTE.osc, error: oscError } });
  const cases: [string, ReturnType<typeof answer>, string, string][] = [
    ["applied", answer(200, { ok: true, live: true, restart_required: false, sync: synced("") }), "ok", "Saved and applied."],
    ["applied, port taken", answer(200, { ok: true, live: true, restart_required: false, sync: synced("Address already in use") }), "warn",
      "Saved and applied, but the OS2L server is not listening: Address already in use"],
    ["applied, OSC port taken", answer(200, { ok: true, live: true, restart_required: false, sync: oscSynced("", "Address already in use") }), "warn",
      "Saved and applied, but the OSC server is not listening: Address already in use"],
    ["applied, both taken", answer(200, { ok: true, live: true, restart_required: false, sync: oscSynced("Address already in use", "Permission denied") }), "warn",
      "Saved and applied, but the OS2L server is not listening: Address already in use; the OSC server is not listening: Permission denied"],
    ["applied, OSC off with an old error", answer(200, { ok: true, live: true, restart_required: false, sync: { ...oscSynced("", "gone"), osc: { ...WITH_REMOTE.osc, enabled: false, error: "gone" } } }),
      "ok", "Saved and applied."],
    ["sync off for this run", answer(200, { ok: true, live: false, restart_required: true, error: "Sync is off for this run (started with --no-sync)", sync: {} }), "warn",
      "Saved — restart Beatforge to apply. Sync is off for this run (started with --no-sync)."],
    ["no reason given", answer(200, { ok: true, live: false, restart_required: true }), "warn", "Saved — restart Beatforge to apply."],
    ["refused", answer(400, { ok: false, error: "OS2L port must be a whole number from 1 to 65535" }), "error",
      "Not saved: OS2L port must be a whole number from 1 to 65535"],
    ["server gone", answer(0, {}, "The server cannot be reached."), "error", "Not saved: The server cannot be reached."],
  ];
  for (const [name, r, level, text] of cases) assert.deepEqual(saveOutcome(r), { level, text }, name);
});
