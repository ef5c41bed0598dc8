import { test } from "node:test";
import assert from "node:assert/strict";
import type { ApiResult } from "../src/lib/api";
import { XSS, answer } from "./helpers";
import {
  calibrateOutcome,
  pickerEntries,
  readAudioDevices,
  readAudioHealth,
  showsMacBanner,
  switchOutcome,
  type AudioHealth,
} from "../src/lib/audio";

// As the server lists them on Linux with PulseAudio: the ALSA plugin devices, no monitor among them.
const LINUX = {
  backend: "device:pulse",
  current_device: "pulse",
  devices: [
    { index: 0, name: "pulse", channels: 32, sample_rate: 44100, hostapi: "ALSA", kind: "other", friendly_name: "pulse", recommended: false },
    { index: 3, name: "alsa_output.usb.monitor", channels: 2, hostapi: "ALSA", kind: "pipewire_monitor", friendly_name: "PipeWire monitor: usb", recommended: true },
    { index: 4, name: XSS, channels: 1, hostapi: "JACK Audio Connection Kit", kind: "other", friendly_name: XSS, recommended: false },
  ],
  os: "linux",
  pipewire_monitor_available: true,
};

test("the picker puts auto first, selects devices by name, labels them by friendly name and marks the one in use", () => {
  const entries = pickerEntries(readAudioDevices(LINUX));
  assert.deepEqual(
    entries.map((e) => [e.selector, e.label, e.detail, e.meta, e.recommended, e.configured]),
    [
      ["auto", "Automatic", "Follows what this computer plays (the monitor of your output)", "", false, false],
      ["device:pulse", "pulse", "", "ALSA · 32 ch", false, true],
      ["device:alsa_output.usb.monitor", "PipeWire monitor: usb", "alsa_output.usb.monitor", "ALSA · 2 ch", true, false],
      [`device:${XSS}`, XSS, "", "JACK Audio Connection Kit · 1 ch", false, false],
    ],
  );
  assert.ok(entries.every((e) => !e.missing));
});

test("exactly one entry is in use, whichever selector is configured", () => {
  const cases: [string, string, boolean][] = [
    // configured selector, entry that shows it, whether it is missing from the list
    ["auto", "auto", false],
    ["  ", "auto", false],
    ["device:pulse", "device:pulse", false],
    ["device:USB Mixer", "device:USB Mixer", true],
    ["pulseaudio", "pulseaudio", true],
    ["jack", "jack", true],
  ];
  for (const [backend, want, missing] of cases) {
    const entries = pickerEntries(readAudioDevices({ ...LINUX, backend }));
    const inUse = entries.filter((e) => e.configured);
    assert.deepEqual(inUse.map((e) => [e.selector, e.missing]), [[want, missing]], backend);
    assert.equal(entries[0].selector, "auto", backend);
  }
  const unplugged = pickerEntries(readAudioDevices({ ...LINUX, backend: "device:USB Mixer" })).at(-1);
  assert.equal(unplugged?.label, "USB Mixer");
});

test("devices the picker cannot use are dropped; a repeated name gives one entry; a synthetic entry keeps its own back end", () => {
  const info = readAudioDevices({
    backend: 3,
    devices: [
      { name: "pulse", friendly_name: "  " },
      { name: "pulse", friendly_name: "pulse again" },
      { name: "", friendly_name: "nameless" },
      { name: "   " },
      "junk",
      null,
      { index: null, name: "System audio", synthetic: true, backend: "wasapi_loopback", friendly_name: "System audio (Windows loopback)" },
      { name: "auto" },
    ],
    os: "beos",
  });
  assert.equal(info.backend, "auto");
  assert.equal(info.os, "linux");
  assert.deepEqual(
    pickerEntries(info).map((e) => [e.selector, e.label]),
    [
      ["auto", "Automatic"],
      ["device:pulse", "pulse"],
      ["wasapi_loopback", "System audio (Windows loopback)"],
      ["device:auto", "auto"],
    ],
  );
  for (const raw of [null, [], "x", { devices: {} }]) {
    assert.deepEqual(pickerEntries(readAudioDevices(raw)).map((e) => [e.selector, e.configured]), [["auto", true]]);
  }
});

test("each answer to an input switch reads as its own message", () => {
  const cases: [string, ApiResult, string, string][] = [
    ["swapped live", answer(200, { status: "ok", backend: "device:pulse", hot_swap: true, device_name: "pulse" }), "ok", "Switched — now listening to pulse"],
    ["no engine running", answer(200, { status: "ok", backend: "auto", hot_swap: false, device_name: null }), "ok", "Saved — takes effect at next start"],
    [
      "saved but did not open",
      answer(500, { status: "saved", backend: "device:X", hot_swap: false, error: "Engine failed to start with new backend: busy" }),
      "error",
      "Saved, but the input did not open: Engine failed to start with new backend: busy",
    ],
    ["refused", answer(400, { error: "No config file loaded to write to" }), "error", "Not switched: No config file loaded to write to"],
    ["server down", answer(0, {}, "The server cannot be reached."), "error", "Not switched: The server cannot be reached."],
  ];
  for (const [name, r, level, text] of cases) assert.deepEqual(switchOutcome(r), { level, text }, name);
});

test("each answer to Test audio reads as heard, played but not heard, or not played", () => {
  const notHeard = "Tone played but no signal reached Beatforge. Check the output.";
  const cases: [string, ApiResult, string, string][] = [
    ["heard", answer(200, { success: true, tone_played: true, error: null }), "ok", "Heard the test tone — the input is live"],
    ["not heard", answer(200, { success: false, tone_played: true, error: notHeard }), "warn", notHeard],
    ["not heard, no reason", answer(200, { success: false, tone_played: true, error: null }), "warn", "The tone played but no signal reached Beatforge."],
    ["not played", answer(200, { success: false, tone_played: false, error: "Tone playback failed: no output" }), "error", "Tone playback failed: no output"],
    ["no engine", answer(400, { success: false, error: "No audio engine running" }), "error", "No audio engine running"],
    ["server down", answer(0, {}, "The server did not answer in time."), "error", "The server did not answer in time."],
  ];
  for (const [name, r, level, text] of cases) assert.deepEqual(calibrateOutcome(r), { level, text }, name);
});

test("the Mac banner shows only on a Mac whose routing needs the user and that is not snoozed", () => {
  const base: AudioHealth = readAudioHealth({ status: "no_signal", is_macos: true, details: XSS });
  assert.equal(base.details, XSS);
  const cases: [string, Partial<AudioHealth>, boolean][] = [
    ["no signal", {}, true],
    ["no loopback", { status: "no_loopback" }, true],
    ["loopback not selected", { status: "loopback_not_selected" }, true],
    ["fine", { status: "ok" }, false],
    ["warming up", { status: "warming_up" }, false],
    ["not a Mac", { isMac: false }, false],
    ["snoozed", { snoozed: true }, false],
    ["dismissed for good", { dismissForever: true }, false],
  ];
  for (const [name, patch, want] of cases) assert.equal(showsMacBanner({ ...base, ...patch }), want, name);
  assert.equal(showsMacBanner(null), false);
  assert.equal(showsMacBanner(readAudioHealth({ status: "something new", is_macos: true })), false);
  assert.equal(showsMacBanner(readAudioHealth({ status: "no_signal", is_macos: "true" })), false);
});
