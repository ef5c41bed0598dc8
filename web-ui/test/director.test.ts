import { test } from "node:test";
import assert from "node:assert/strict";
import type { ApiResult } from "../src/lib/api";
import {
  DIRECTOR_PARAMS,
  activationOutcome,
  directorStatus,
  durationLabel,
  errorNeedsKey,
  formatParam,
  gauges,
  idleChoices,
  keyLine,
  marathonLabel,
  readDirectorConfig,
  readIdleThreshold,
  readPersonalities,
  sliderValue,
  thresholdOutcome,
  type ParamSpec,
} from "../src/lib/director";
import { readSnapshot } from "../src/lib/snapshot";
import { XSS, answer } from "./helpers";

const spec = (key: string): ParamSpec => {
  const p = DIRECTOR_PARAMS.find((x) => x.key === key);
  assert.ok(p, key);
  return p;
};

test("the live director object: colours only as #rrggbb, parameters and held values only as known finite numbers", () => {
  const colours: [unknown, string][] = [
    ["#FFaa00", "#FFaa00"],
    ["#00e5c8", "#00e5c8"],
    [" #ffaa00", ""],
    ["#ffaa00 ", ""],
    ["#ffaa0", ""],
    ["#ffaa001", ""],
    ["#ffaa00;background:url(x)", ""],
    ["red", ""],
    ["rgb(1,2,3)", ""],
    [0xffaa00, ""],
    [null, ""],
  ];
  for (const [raw, want] of colours) {
    assert.equal(readSnapshot({ director: { params: { mood_color: raw } } }).director.moodColor, want, String(raw));
  }

  const d = readSnapshot({
    director: {
      mood: XSS,
      note: "hold the drop",
      emotion: "hype",
      params: { strobe_multiplier: 1.5, hue_offset_bass: "0.2", frost_amount: null, mood: "HYPE", unknown_knob: 3, iris_response: 0 },
      backend: "Claude (claude-haiku-4-5)",
      enabled: true,
      pending: true,
      last_decision_ts: 1700000000.5,
      paused_reason: "idle",
      last_user_interaction: 1699990000,
      marathon_until: "1700043200",
      active_personality: "hype",
      overrides: { frost_amount: 0.7, bogus: 1, iris_response: null, release_speed: "0.1" },
      last_error: `AuthenticationError: ${XSS}`,
    },
  }).director;
  assert.deepEqual(d.params, { strobe_multiplier: 1.5, iris_response: 0 });
  assert.deepEqual(d.overrides, { frost_amount: 0.7 });
  assert.equal(d.mood, XSS, "markup stays text");
  assert.equal(d.lastError, `AuthenticationError: ${XSS}`);
  assert.deepEqual([d.pending, d.pausedReason, d.marathonUntil, d.lastUserInteraction], [true, "idle", 0, 1699990000]);

  const empty = readSnapshot({ director: { params: [], overrides: "x", last_error: 5 } }).director;
  assert.deepEqual([empty.params, empty.overrides, empty.lastError, empty.marathonUntil], [{}, {}, "", 0]);
});

test("each gauge shows the held value, else the director's, else the default, drawn from zero on two-sided ranges", () => {
  const cases: [string, Record<string, number>, Record<string, number>, string, { value: number; held: boolean; barStart: number; barWidth: number }][] = [
    // name, params, overrides, key, gauge
    ["default before the first decision", {}, {}, "strobe_multiplier", { value: 1, held: false, barStart: 0, barWidth: 0.5 }],
    ["default wash speed", {}, {}, "par_wash_speed", { value: 0.0008, held: false, barStart: 0, barWidth: 0.0005 / 0.0037 }],
    ["the director's value", { strobe_multiplier: 1.5 }, {}, "strobe_multiplier", { value: 1.5, held: false, barStart: 0, barWidth: 0.75 }],
    ["held beats decided", { frost_amount: 0.2 }, { frost_amount: 0.9 }, "frost_amount", { value: 0.9, held: true, barStart: 0, barWidth: 0.9 }],
    ["held at zero is still held", { zoom_pulse_amount: 0.6 }, { zoom_pulse_amount: 0 }, "zoom_pulse_amount", { value: 0, held: true, barStart: 0, barWidth: 0 }],
    ["negative shift grows left of centre", { hue_offset_bass: -0.25 }, {}, "hue_offset_bass", { value: -0.25, held: false, barStart: 0.25, barWidth: 0.25 }],
    ["positive bias grows right of centre", {}, { cct_warm_cool_bias: 0.5 }, "cct_warm_cool_bias", { value: 0.5, held: true, barStart: 0.5, barWidth: 0.25 }],
    ["out of range is drawn at the edge", { movement_multiplier: 9 }, {}, "movement_multiplier", { value: 2.5, held: false, barStart: 0, barWidth: 1 }],
    ["below range", { movement_multiplier: 0 }, {}, "movement_multiplier", { value: 0.3, held: false, barStart: 0, barWidth: 0 }],
  ];
  for (const [name, params, overrides, key, want] of cases) {
    const rows = gauges(params, overrides);
    assert.equal(rows.length, 12, name);
    const g = rows.find((r) => r.spec.key === key);
    assert.ok(g, name);
    assert.equal(g.held, want.held, name);
    for (const field of ["value", "barStart", "barWidth"] as const) {
      assert.ok(Math.abs(g[field] - want[field]) < 1e-9, `${name}: ${field} ${g[field]} ≠ ${want[field]}`);
    }
  }
  // A value held on one parameter marks no other.
  assert.deepEqual(gauges({}, { release_speed: 0.1 }).filter((g) => g.held).map((g) => g.spec.key), ["release_speed"]);
});

test("values read with the decimals of their step, and a slider holds only a number inside the range", () => {
  const shown: [string, number, string][] = [
    ["strobe_multiplier", 1, "1.00"],
    ["strobe_multiplier", 1.234, "1.23"],
    ["par_wash_speed", 0.0008, "0.0008"],
    ["release_speed", 0.05, "0.050"],
    ["hue_offset_mids", 0.1, "+0.10"],
    ["hue_offset_mids", -0.1, "-0.10"],
    ["hue_offset_mids", -0.001, "0.00"],
    ["cct_warm_cool_bias", 0, "0.00"],
  ];
  for (const [key, v, want] of shown) assert.equal(formatParam(spec(key), v), want, `${key} ${v}`);

  const slid: [string, string, number | null][] = [
    ["strobe_multiplier", "1.35", 1.35],
    ["strobe_multiplier", "0.30000000000000004", 0.3],
    ["strobe_multiplier", "7", 2],
    ["movement_multiplier", "0", 0.3],
    ["par_wash_speed", "0.00123456", 0.0012],
    ["hue_offset_highs", "-0.5", -0.5],
    ["frost_amount", "", null],
    ["frost_amount", "abc", null],
    ["frost_amount", "Infinity", null],
  ];
  for (const [key, raw, want] of slid) assert.equal(sliderValue(spec(key), raw), want, `${key} ${raw}`);
});

test("Vexa's status word, and which errors a saved API key fixes", () => {
  const base = readSnapshot({}).director;
  const states: [string, Partial<typeof base>, string][] = [
    ["off", { enabled: false }, "off"],
    ["running", { enabled: true }, "running"],
    ["thinking", { enabled: true, pending: true }, "thinking…"],
    ["idle pause wins over running", { enabled: true, pending: true, pausedReason: "idle" }, "paused (idle)"],
    ["idle pause while switched off", { enabled: false, pausedReason: "idle" }, "paused (idle)"],
  ];
  for (const [name, over, want] of states) assert.equal(directorStatus({ ...base, ...over }), want, name);

  const errors: [string, boolean][] = [
    ["AuthenticationError: no API key", true],
    ["Director: AuthenticationError: invalid x-api-key", true],
    ["authentication_error (401)", true],
    ["RateLimitError: slow down", false],
    ["bad JSON (unexpected token)", false],
    ["", false],
  ];
  for (const [text, want] of errors) assert.equal(errorNeedsKey(text), want, text);
});

test("marathon mode shows its end time only while it lasts", () => {
  const end = new Date(2025, 5, 1, 23, 5, 40).getTime() / 1000;
  const cases: [string, number, number, string][] = [
    ["running", end, end - 3600, "Marathon until 23:05"],
    ["just over", end, end, ""],
    ["long over", end, end + 60, ""],
    ["off", 0, end, ""],
  ];
  for (const [name, until, now, want] of cases) assert.equal(marathonLabel(until, now), want, name);
});

test("the director settings show a key only as its mask, and say when there is none", () => {
  const full = "sk-ant-api03-abcdefghijklmnopqrstuvwWXYZ";
  const cases: [string, unknown, { enabled: boolean; activePath: string | null; model: string; key: string | null }][] = [
    ["key with the server's mask", { enabled: true, has_api_key: true, api_key_masked: "sk-ant-…WXYZ", active_path: "byok", model: "claude-haiku-4-5-20251001" },
      { enabled: true, activePath: "byok", model: "claude-haiku-4-5-20251001", key: "Key: set (sk-ant-…WXYZ)" }],
    ["three full stops", { enabled: true, has_api_key: true, api_key_masked: "sk-ant-...WXYZ", active_path: "byok", model: "m" },
      { enabled: true, activePath: "byok", model: "m", key: "Key: set (sk-ant-...WXYZ)" }],
    ["short key, no mask", { enabled: true, has_api_key: true, api_key_masked: null, active_path: "byok", model: "m" },
      { enabled: true, activePath: "byok", model: "m", key: "Key: set" }],
    ["a whole key where the mask belongs", { enabled: true, has_api_key: true, api_key_masked: full, active_path: "byok", model: "m" },
      { enabled: true, activePath: "byok", model: "m", key: "Key: set" }],
    ["markup where the mask belongs", { enabled: true, has_api_key: true, api_key_masked: XSS, active_path: "byok", model: "m" },
      { enabled: true, activePath: "byok", model: "m", key: "Key: set" }],
    ["no key", { enabled: true, has_api_key: false, api_key_masked: "sk-ant-…WXYZ", active_path: "needs_byok_key", model: "" },
      { enabled: true, activePath: "needs_byok_key", model: "", key: null }],
    ["switched off", { enabled: false, has_api_key: false, api_key_masked: null, active_path: "disabled", model: "m" },
      { enabled: false, activePath: "disabled", model: "m", key: null }],
    ["wrong types", { enabled: "true", has_api_key: 1, active_path: "cloud", model: 4 }, { enabled: false, activePath: null, model: "", key: null }],
  ];
  for (const [name, raw, want] of cases) {
    const c = readDirectorConfig(raw);
    assert.deepEqual({ enabled: c.enabled, activePath: c.activePath, model: c.model, key: keyLine(c) }, want, name);
  }
});

test("the idle pause select offers the server's choices with readable names, tells the truth and names an environment override", () => {
  const labels: [number, string][] = [
    [0, "Never"],
    [1800, "30 minutes"],
    [5400, "90 minutes"],
    [3600, "1 hour"],
    [7200, "2 hours"],
    [14400, "4 hours"],
    [60, "1 minute"],
    [45, "45 seconds"],
  ];
  for (const [s, want] of labels) assert.equal(durationLabel(s), want, String(s));

  const options = [0, 1800, 5400, 7200, 14400];
  const cases: [string, unknown, number | null, number | null, number[]][] = [
    // name, answer, seconds, env override, values offered
    ["the usual answer", { seconds: 5400, options, env_override: null }, 5400, null, options],
    ["an environment override", { seconds: 5400, options, env_override: 600 }, 5400, 600, options],
    ["an override of zero", { seconds: 1800, options, env_override: 0 }, 1800, 0, options],
    ["an override that is not a whole number", { seconds: 1800, options, env_override: "600" }, 1800, null, options],
    ["a stored value that is not offered is listed in order", { seconds: 900, options, env_override: null }, 900, null, [0, 900, 1800, 5400, 7200, 14400]],
    ["no usable options: the known ones", { seconds: 0, options: ["a", -5, 1.5], env_override: null }, 0, null, options],
    ["repeated options once", { seconds: 0, options: [0, 0, 1800], env_override: null }, 0, null, [0, 1800]],
    ["nothing usable", null, null, null, options],
  ];
  for (const [name, raw, seconds, env, offered] of cases) {
    const t = readIdleThreshold(raw);
    assert.deepEqual([t.seconds, t.envOverride], [seconds, env], name);
    assert.deepEqual(idleChoices(t).map((c) => c.value), offered, name);
  }
  assert.deepEqual(idleChoices(readIdleThreshold({ seconds: 0, options: [5400, 0] })).map((c) => c.label), ["Never", "90 minutes"]);
});

test("answers to the idle time and to a personality change read as the user needs them", () => {
  const idle: [ApiResult, string, RegExp][] = [
    [answer(200, { ok: true, seconds: 1800 }), "ok", /^Saved\.$/],
    [answer(400, { error: "invalid_threshold" }), "error", /not one of the choices/],
    [answer(400, { error: "bad_request" }), "error", /could not read/],
    [answer(500, { error: XSS }), "error", /^Not saved: <img/],
    [answer(0, {}, "The server cannot be reached."), "error", /^Not saved: The server cannot be reached\.$/],
  ];
  for (const [r, level, text] of idle) {
    const o = thresholdOutcome(r);
    assert.equal(o.level, level, String(text));
    assert.match(o.text, text);
  }

  const persona: [ApiResult, string, string][] = [
    [answer(200, { ok: true, active: "hype" }), "ok", "Hype is directing now."],
    [answer(404, { error: "unknown_personality", id: "party" }), "error", "Vexa has no personality “party”."],
    [answer(404, { error: "unknown_personality" }), "error", "Vexa has no personality “Hype”."],
    [answer(500, { error: "personalities_not_loaded" }), "error", "The personalities are not loaded yet; try again in a moment."],
    [answer(400, { error: "missing_id" }), "error", "Not changed: missing_id"],
    [answer(0, {}, "The server did not answer in time."), "error", "Not changed: The server did not answer in time."],
  ];
  for (const [r, level, text] of persona) assert.deepEqual(activationOutcome(r, "Hype"), { level, text }, text);
});

test("personalities keep the server's order; broken entries, repeats and foreign colours are left out", () => {
  const fp = { strobe: 0.9, movement: 0.85, color_shifts: 0.85, restraint: 0.15, zoom: 0.85, iris: 0.85, frost: 0.1, warmth: 0.6 };
  const got = readPersonalities({
    personalities: [
      { id: "default", name: "Default", glyph: "✦", accent: "#00e5c8", voice: "Reading the room. Adapting. No agenda.", fingerprint: fp },
      { id: "hype", name: "Hype", glyph: "⚡", accent: "#ff44a8;background:url(x)", voice: XSS, fingerprint: { strobe: 3, movement: -1, zoom: "0.5" } },
      { name: "no id" },
      "junk",
      { id: "default", name: "Again" },
      { id: "chill", accent: "blue" },
    ],
    active: "hype",
  });
  assert.equal(got.active, "hype");
  assert.deepEqual(got.list.map((p) => [p.id, p.name, p.accent]), [
    ["default", "Default", "#00e5c8"],
    ["hype", "Hype", ""],
    ["chill", "chill", ""],
  ]);
  assert.deepEqual(got.list[0].traits.map((t) => [t.key, t.value]), Object.entries(fp));
  assert.deepEqual(
    got.list[1].traits.map((t) => t.value),
    [1, 0, 0, 0, 0, 0, 0, 0],
    "out of range clamped, missing and text traits 0",
  );
  assert.equal(got.list[1].voice, XSS, "markup stays text");
  assert.deepEqual(readPersonalities({ personalities: {}, active: 7 }), { list: [], active: "" });
});
