import { test } from "node:test";
import assert from "node:assert/strict";
import { readSnapshot } from "../src/lib/snapshot";

const XSS = "<img src=x onerror=alert(1)>";

test("a payload of the wrong shape reads as an empty, drawable show", () => {
  for (const raw of [null, undefined, 42, "text", [], { smoothed: "x", recent_log: {}, notifications: 7, dmx_snapshot: [] }]) {
    const s = readSnapshot(raw);
    assert.deepEqual(s.smoothed, [0, 0, 0]);
    assert.deepEqual(s.log, []);
    assert.deepEqual(s.notifications, []);
    assert.deepEqual(s.fixtures, []);
    assert.equal(s.enginePlaying, false);
    assert.equal(s.director.mood, "");
  }
});

test("numbers that are not finite or out of range never reach the view", () => {
  const s = readSnapshot({
    smoothed: [NaN, -1, 5],
    lull_factor: Infinity,
    buildup_factor: -3,
    convergence_factor: 7,
    uptime: -10,
    recent_log: [{ message: "m", rgb: [300, -5, NaN], tick: 1.7, timestamp: 1 }],
    govee_colors: [[1, 2], [10, 20, 30]],
  });
  assert.deepEqual(s.smoothed, [0, 0, 5]);
  assert.equal(s.lull, 0);
  assert.equal(s.buildup, 0);
  assert.equal(s.convergence, 1);
  assert.equal(s.uptime, 0);
  assert.deepEqual(s.log[0].rgb, [180, 180, 180]);
  assert.equal(s.log[0].tick, 1);
  assert.deepEqual(s.goveeColors, [[0, 0, 0], [10, 20, 30]]);
});

test("the event log keeps the newest 80 lines in order and leaves markup as text", () => {
  const recent_log = Array.from({ length: 100 }, (_, i) => ({ tick: i, message: i === 99 ? XSS : `line ${i}`, rgb: [120, 220, 140], timestamp: i }));
  const s = readSnapshot({ recent_log });
  assert.equal(s.log.length, 80);
  assert.equal(s.log[0].message, "line 20");
  assert.equal(s.log[79].message, XSS);
});

test("notifications: dismissed ones, keyless ones and broken actions are dropped; the rest keep their order", () => {
  const s = readSnapshot({
    notifications: [
      {
        key: "config_validation",
        level: "error",
        title: "Config has errors — output paused",
        detail: XSS,
        actions: [{ id: "open_fixture_editor", label: "Fix in DMX Fixtures", fixture_index: 3 }, { label: "no id" }, "junk"],
        timestamp: 2,
        dismissed: false,
        dismissible: true,
      },
      { key: "gone", level: "info", title: "x", dismissed: true },
      { level: "info", title: "no key" },
      { key: "artnet_unreachable", level: "shout", title: "Art-Net: some nodes unreachable", dismissible: false },
    ],
  });
  assert.deepEqual(
    s.notifications.map((n) => [n.key, n.level, n.dismissible]),
    [
      ["config_validation", "error", true],
      ["artnet_unreachable", "info", false],
    ],
  );
  assert.equal(s.notifications[0].detail, XSS);
  assert.deepEqual(s.notifications[0].actions, [{ id: "open_fixture_editor", label: "Fix in DMX Fixtures", fixtureIndex: 3 }]);
});

test("logo colours are taken only in the server's rgb() form", () => {
  const s = readSnapshot({
    logo: [
      [
        { char: "B", color: "rgb(255,38,38)" },
        { char: " ", color: "" },
        { char: "E", color: "red; background: url(http://x)" },
        { char: "AB", color: "rgb(999,0,0)" },
      ],
    ],
  });
  assert.deepEqual(s.logo[0], [
    { char: "B", color: "rgb(255, 38, 38)" },
    { char: " ", color: "" },
    { char: "E", color: "" },
    { char: " ", color: "rgb(255, 0, 0)" },
  ]);
});

test("director, hardware health and MIDI are read with their defaults", () => {
  const s = readSnapshot({
    director: { mood: "EUPHORIC", note: "lift it", emotion: "joy", params: { mood_color: "#FFaa00" }, enabled: true, pending: "yes" },
    dmx_status: { configured: true, nodes: [{ ip: "127.0.0.1", name: "", responding: false, last_ack_age_ms: null }, "bad"] },
    govee_status: { configured: false, devices: [] },
    midi: { connected: true, last_action: "blackout" },
  });
  assert.equal(s.director.moodColor, "#FFaa00");
  assert.equal(s.director.enabled, true);
  assert.equal(s.director.pending, false);
  assert.deepEqual(s.dmx, { configured: true, nodes: [{ ip: "127.0.0.1", name: "127.0.0.1", responding: false, ageMs: null }] });
  assert.deepEqual(s.midi, { connected: true, lastAction: "blackout" });
  assert.equal(readSnapshot({ director: { params: { mood_color: "url(x)" } } }).director.moodColor, "");
});

test("only a real true reads as a held blackout", () => {
  const cases: [string, unknown, boolean][] = [
    ["held", true, true],
    ["released", false, false],
    ["the string true", "true", false],
    ["a number", 1, false],
    ["null", null, false],
    ["an object", { held: true }, false],
  ];
  for (const [name, value, want] of cases) assert.equal(readSnapshot({ blackout_held: value }).blackoutHeld, want, name);
  assert.equal(readSnapshot({ engine_playing: true }).blackoutHeld, false, "missing");
});
