import { test } from "node:test";
import assert from "node:assert/strict";
import type { ApiResult } from "../src/lib/api";
import {
  changeOutcome,
  compareVersions,
  downloadLinks,
  keyTestOutcome,
  readApiKeyStatus,
  readUpdate,
  sourceLabel,
  sourceNote,
  updateOutcome,
  webLink,
} from "../src/lib/settings";
import { XSS, answer } from "./helpers";

const KEY = "sk-ant-api03-abcdefghijklmnopqrstuvwWXYZ";

test("the key status shows a source and a mask only as the server gives them, and never more of a key than a mask", () => {
  const cases: [string, unknown, { set: boolean; source: string | null; masked: string | null }][] = [
    ["saved key", { set: true, source: "secrets", masked: "sk-ant-...WXYZ" }, { set: true, source: "secrets", masked: "sk-ant-...WXYZ" }],
    ["key from the environment", { set: true, source: "env", masked: "sk-ant-...1234" }, { set: true, source: "env", masked: "sk-ant-...1234" }],
    ["short key: set, no mask", { set: true, source: "config", masked: null }, { set: true, source: "config", masked: null }],
    ["no key", { set: false, source: null, masked: null }, { set: false, source: null, masked: null }],
    ["a whole key where the mask belongs", { set: true, source: "secrets", masked: KEY }, { set: true, source: "secrets", masked: null }],
    ["a longer tail than a mask has", { set: true, source: "secrets", masked: "sk-ant-...vwWXYZ" }, { set: true, source: "secrets", masked: null }],
    ["markup in the mask", { set: true, source: "secrets", masked: XSS }, { set: true, source: "secrets", masked: null }],
    ["unknown source", { set: true, source: "vault", masked: "sk-ant-...WXYZ" }, { set: true, source: null, masked: "sk-ant-...WXYZ" }],
    ["no key but leftovers", { set: false, source: "secrets", masked: "sk-ant-...WXYZ" }, { set: false, source: null, masked: null }],
    ["set as text", { set: "true", source: "env" }, { set: false, source: null, masked: null }],
  ];
  for (const [name, raw, want] of cases) assert.deepEqual(readApiKeyStatus(raw), want, name);
  for (const raw of [null, undefined, [], "x", 5]) assert.deepEqual(readApiKeyStatus(raw), { set: false, source: null, masked: null });
});

test("each key source is named for the user, and a key from outside the page says that it stays in effect", () => {
  const cases: [Parameters<typeof sourceLabel>[0], string, RegExp | null][] = [
    ["env", "environment variable", /environment variable and stays in effect/],
    ["config", "config.yaml", /config\.yaml and stays in effect/],
    ["secrets", "saved on this computer", null],
    [null, "", null],
  ];
  for (const [source, label, note] of cases) {
    assert.equal(sourceLabel(source), label, String(source));
    if (note) assert.match(sourceNote(source), note, String(source));
    else assert.equal(sourceNote(source), "", String(source));
  }
});

test("a key test reads as working, or as the server's reason word for word", () => {
  const cases: [string, ApiResult, string, string][] = [
    ["works", answer(200, { valid: true, error: null }), "ok", "Key works"],
    ["refused", answer(200, { valid: false, error: "Invalid API key (401)" }), "error", "Invalid API key (401)"],
    ["no permission", answer(200, { valid: false, error: "Key lacks required permissions (403)" }), "error", "Key lacks required permissions (403)"],
    ["unreachable", answer(200, { valid: false, error: "Could not reach Anthropic API" }), "error", "Could not reach Anthropic API"],
    ["markup stays text", answer(200, { valid: false, error: XSS }), "error", XSS],
    ["no key at all", answer(400, { valid: false, error: "No API key set" }), "error", "No API key set"],
    ["valid as text", answer(200, { valid: "true", error: null }), "error", "The key could not be tested."],
    ["server gone", answer(0, {}, "The server did not answer in time."), "error", "The server did not answer in time."],
  ];
  for (const [name, r, level, text] of cases) assert.deepEqual(keyTestOutcome(r), { level, text }, name);
});

test("a change that fails shows the server's reason", () => {
  const cases: [ApiResult, string, string][] = [
    [answer(200, { status: "ok", enabled: true }), "ok", "Saved."],
    [answer(400, { error: "The key contains characters that cannot be used" }), "error", "Not saved: The key contains characters that cannot be used"],
    [answer(500, { error: "No config path resolved" }), "error", "Not saved: No config path resolved"],
    [answer(0, {}, "The server cannot be reached."), "error", "Not saved: The server cannot be reached."],
  ];
  for (const [r, level, text] of cases) assert.deepEqual(changeOutcome(r, "Saved.", "Not saved"), { level, text }, text);
});

test("only http and https addresses become links", () => {
  const cases: [unknown, string][] = [
    ["https://downloads.example.com/Beatforge-1.2.0.dmg", "https://downloads.example.com/Beatforge-1.2.0.dmg"],
    ["HTTP://127.0.0.1:8080/setup.exe", "http://127.0.0.1:8080/setup.exe"],
    ["javascript:alert(1)", ""],
    ["  https://example.com/x", ""],
    ["data:text/html,<script>alert(1)</script>", ""],
    ["file:///etc/passwd", ""],
    ["//example.com/x", ""],
    ["https://", ""],
    [null, ""],
    [42, ""],
  ];
  for (const [raw, want] of cases) assert.equal(webLink(raw), want, String(raw));
});

test("versions compare by their numbers", () => {
  const cases: [string, string, number][] = [
    // a, b, sign of a - b
    ["v1.10.0", "1.9.3", 1],
    ["1.2", "1.2.0", -1],
    ["1.2.0-beta", "1.2.0", 0],
    ["vv2.0.0", "2.0.0", 0],
    ["2", "1.9.9", 1],
    ["0.1.0", "1.2.0", -1],
    ["", "0", 0],
    ["abc", "0", 0],
    ["1.x.5", "1", 0],
  ];
  for (const [a, b, sign] of cases) {
    assert.equal(Math.sign(compareVersions(a, b)), sign, `${a} vs ${b}`);
    assert.equal(Math.sign(compareVersions(b, a)) + sign, 0, `${b} vs ${a}`);
  }
});

test("an update check reads as up to date, a newer version with its downloads, or the reason it failed", () => {
  const base = { current: "0.1.0", latest: "1.2.0", released: "2025-03-01", released_ts: 1740787200, checked_at: 1740790000 };
  const windows = { platform: "windows", download_url: "https://dl.example.com/setup.exe", alt_url: "https://dl.example.com/portable.zip" };
  const none = { download_url: null, size_bytes: null, install_kind: null, alt_url: null };
  const cases: [string, unknown, string, string, [string, string][]][] = [
    // name, answer, level, text, links (label, href)
    ["Windows, with the portable build", { ...base, ...windows, update_available: true }, "warn", "Version 1.2.0 is available", [
      ["Download 1.2.0", "https://dl.example.com/setup.exe"],
      ["Portable version", "https://dl.example.com/portable.zip"],
    ]],
    ["a script link is dropped", { ...base, ...windows, download_url: "javascript:alert(1)", update_available: true }, "warn",
      "Version 1.2.0 is available", [["Portable version", "https://dl.example.com/portable.zip"]]],
    ["Mac, up to date", { ...base, latest: "0.1.0", platform: "mac", download_url: "https://dl.example.com/a.dmg", update_available: false },
      "ok", "You are up to date", []],
    ["Linux never gets a link", { ...base, ...none, platform: "other", update_available: false }, "warn", "Version 1.2.0 is available", []],
    ["Linux, up to date", { ...base, ...none, latest: "0.1.0", platform: "other", update_available: false }, "ok", "You are up to date", []],
    ["links only for an available update", { ...base, ...windows, latest: "0.1.0", update_available: false }, "ok", "You are up to date", []],
    ["no manifest", { current: "0.1.0", latest: null, update_available: false, error: "Could not reach update server", platform: "other" },
      "error", "Could not reach update server", []],
    ["markup in the error", { current: "0.1.0", latest: null, update_available: false, error: XSS, platform: "mac" }, "error", XSS, []],
    ["nothing usable", { latest: 3, platform: "beos" }, "error", "Could not check for updates.", []],
  ];
  for (const [name, raw, level, text, links] of cases) {
    const u = readUpdate(raw);
    assert.deepEqual(updateOutcome(u), { level, text }, name);
    assert.deepEqual(downloadLinks(u).map((l) => [l.label, l.href]), links, name);
  }
  const linux = readUpdate({ ...base, ...none, platform: "other", update_available: false });
  assert.deepEqual([linux.platform, linux.released, linux.current], ["other", "2025-03-01", "0.1.0"]);
  assert.equal(readUpdate({ platform: "beos" }).platform, "other");
});
