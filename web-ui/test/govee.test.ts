import { test } from "node:test";
import assert from "node:assert/strict";
import type { Rgb } from "../src/lib/coerce";
import {
  autopopulateOutcome,
  deviceOutcome,
  entryBody,
  foundBody,
  isConfigured,
  lastSeenText,
  liveColor,
  readConfig,
  readDevices,
  readFound,
  readStatus,
  sameEntry,
  scanProgress,
  statusRows,
  type GoveeDevice,
} from "../src/lib/govee";
import type { Health } from "../src/lib/snapshot";
import { XSS, answer } from "./helpers";

const devices = (raw: unknown[]): GoveeDevice[] => readDevices(raw);

test("the configured lights read defensively, each keeping its place, with device text kept as it came", () => {
  const c = readConfig({
    enabled: true,
    devices: [
      { sku: " H6001 ", name: "Desk", role: "ambient", ble_id: " AA:BB:CC:DD:EE:01 ", product_name: "Light Strip" },
      "junk",
      { sku: XSS, name: XSS, product_name: XSS },
      { sku: "H6002", product_name: null },
      { sku: "H6003", product_name: "  " },
    ],
  });
  assert.equal(c.enabled, true);
  assert.deepEqual(c.devices[0], { index: 0, sku: "H6001", name: "Desk", role: "ambient", bleId: "AA:BB:CC:DD:EE:01", productName: "Light Strip" });
  assert.deepEqual(c.devices[1], { index: 1, sku: "", name: "", role: "", bleId: "", productName: null });
  assert.deepEqual([c.devices[2].sku, c.devices[2].name, c.devices[2].productName], [XSS, XSS, XSS]);
  assert.deepEqual(
    c.devices.slice(3).map((d) => [d.index, d.productName]),
    [
      [3, null],
      [4, null],
    ],
    "a product name that is null or blank shows nothing",
  );
  assert.equal(readConfig({ enabled: "true" }).enabled, false, "only true switches on");
});

test("a status row belongs to the configured light at its place only while SKU and MAC still agree", () => {
  const list = devices([
    { sku: "H6001", ble_id: "AA:BB:CC:DD:EE:01" },
    { sku: "H6002", ble_id: "aa-bb-cc-dd-ee-02" },
    { sku: "H6003" },
  ]);
  const report = readStatus({
    scanned_at: 1700000000,
    devices: [
      { sku: "H6001", ble_id: "AA:BB:CC:DD:EE:01", online: true, ip: "10.0.0.5", last_seen_seconds_ago: 3 },
      { sku: "H6002", ble_id: "AA:BB:CC:DD:EE:02", online: false, ip: null, last_seen_seconds_ago: null },
      { sku: "H6003", ble_id: null, online: "yes", ip: "10.0.0.7", last_seen_seconds_ago: -4 },
    ],
  });
  assert.deepEqual(statusRows(list, report), [
    { sku: "H6001", bleId: "AA:BB:CC:DD:EE:01", online: true, ip: "10.0.0.5", lastSeen: 3 },
    { sku: "H6002", bleId: "AA:BB:CC:DD:EE:02", online: false, ip: "", lastSeen: null },
    { sku: "H6003", bleId: "", online: false, ip: "10.0.0.7", lastSeen: null },
  ]);
  const cases: [string, GoveeDevice[], (string | null)[]][] = [
    ["the first light was removed since the report", list.slice(1), [null, null]],
    ["a light was added since the report", [...list, ...devices([{ sku: "H6004" }])], ["H6001", "H6002", "H6003", null]],
    ["another light now stands at a place, same SKU", devices([{ sku: "H6001", ble_id: "AA:BB:CC:DD:EE:09" }]), [null]],
  ];
  for (const [name, now, want] of cases) assert.deepEqual(statusRows(now, report).map((s) => s?.sku ?? null), want, name);
  assert.deepEqual(statusRows(list, null), [null, null, null], "no report yet");
});

test("a light's live colour is the pushed colour at the place its status IP has among the driven lights", () => {
  const driven: Health[] = [
    { ip: "10.0.0.5", name: "Desk", responding: true, ageMs: 10 },
    { ip: "10.0.0.7", name: "Shelf", responding: true, ageMs: 10 },
    { ip: "10.0.0.9", name: "Door", responding: false, ageMs: null },
  ];
  const colors: Rgb[] = [
    [255, 0, 0],
    [0, 0, 255],
  ];
  const cases: [string, string, Health[] | null, Rgb | null][] = [
    ["first", "10.0.0.5", driven, [255, 0, 0]],
    ["second", "10.0.0.7", driven, [0, 0, 255]],
    ["driven, but no colour pushed for it", "10.0.0.9", driven, null],
    ["not driven by the show", "10.0.0.8", driven, null],
    ["not seen on the LAN", "", [{ ip: "", name: "", responding: false, ageMs: null }], null],
    ["no snapshot yet", "10.0.0.5", null, null],
  ];
  for (const [name, ip, d, want] of cases) assert.deepEqual(liveColor(ip, d, colors), want, name);
});

test("last seen reads in seconds, then minutes; never for a light not seen", () => {
  const cases: [number | null, string][] = [
    [null, "never"],
    [0, "just now"],
    [12, "12 s ago"],
    [119, "119 s ago"],
    [180, "3 min ago"],
  ];
  for (const [seconds, want] of cases) assert.equal(lastSeenText(seconds), want, String(seconds));
});

test("a found light counts as added when its MAC is configured, however the MAC is written", () => {
  const list = devices([{ sku: "H6001", ble_id: "AA:BB:CC:DD:EE:01" }, { sku: "H6002" }]);
  const found = readFound({
    found: [
      { sku: "H6001", ip: "10.0.0.5", bt_mac: "AA:BB:CC:DD:EE:01" },
      { sku: "H6001", ip: "10.0.0.5", bt_mac: "aa-bb-cc-dd-ee-01" },
      { sku: "H6001", ip: "10.0.0.6", bt_mac: "AA:BB:CC:DD:EE:02" },
      { sku: "H6002", ip: "10.0.0.7", bt_mac: null },
      "junk",
    ],
  });
  assert.deepEqual(found[3], { sku: "H6002", ip: "10.0.0.7", btMac: "" });
  assert.deepEqual(
    found.map((f) => isConfigured(f, list)),
    [true, true, false, false, false],
    "a light without a MAC never matches one configured without one",
  );
});

test("entries go trimmed, with a blank name or MAC left out; the server judges the SKU", () => {
  const cases: [string, [string, string, string], Record<string, string>][] = [
    ["all given", [" H6001 ", " Desk ", " AA:BB:CC:DD:EE:01 "], { sku: "H6001", name: "Desk", ble_id: "AA:BB:CC:DD:EE:01" }],
    ["blank name and MAC", ["H6001", "  ", ""], { sku: "H6001" }],
    ["blank SKU still goes", ["   ", "Desk", ""], { sku: "", name: "Desk" }],
    ["markup is sent as typed", [XSS, XSS, ""], { sku: XSS, name: XSS }],
  ];
  for (const [name, [sku, n, mac], want] of cases) assert.deepEqual(entryBody(sku, n, mac), want, name);
  const [withMac, withoutMac] = readFound({ found: [{ sku: "H6001", ip: "10.0.0.5", bt_mac: "AA:BB:CC:DD:EE:01" }, { sku: "H6002", ip: "10.0.0.6" }] });
  assert.deepEqual(foundBody(withMac), { sku: "H6001", name: "H6001", ble_id: "AA:BB:CC:DD:EE:01" });
  assert.deepEqual(foundBody(withoutMac), { sku: "H6002", name: "H6002" });
});

test("a change by index goes only while no other light has taken that place", () => {
  const seen = devices([{ sku: "H6001", name: "Desk", ble_id: "AA:BB:CC:DD:EE:01" }, { sku: "H6002", name: "Shelf" }])[1];
  const cases: [string, unknown[], boolean][] = [
    ["unchanged", [{ sku: "H6001" }, { sku: "H6002", name: "Shelf" }], true],
    ["another light moved into its place", [{ sku: "H6002", name: "Shelf" }, { sku: "H6003", name: "Door" }], false],
    ["renamed in another window", [{ sku: "H6001" }, { sku: "H6002", name: "Hall" }], false],
    ["given a MAC in another window", [{ sku: "H6001" }, { sku: "H6002", name: "Shelf", ble_id: "AA:BB:CC:DD:EE:02" }], false],
    ["gone: the server answers out of range", [{ sku: "H6001" }], true],
  ];
  for (const [name, fresh, want] of cases) assert.equal(sameEntry(devices(fresh), seen), want, name);
});

test("answers to changes say whether the show runs them now, and failures carry the server's text", () => {
  const cases: [string, ReturnType<typeof answer>, string, string][] = [
    ["live", answer(200, { devices: [], live: true, restart_required: false }), "Added “Desk”.", "ok"],
    ["waits for a restart", answer(200, { devices: [], live: false, restart_required: true }), "Added “Desk”. Restart Beatforge to use it.", "warn"],
    ["not live, though no restart is named", answer(200, { devices: [], live: false }), "Added “Desk”. Restart Beatforge to use it.", "warn"],
    ["refused", answer(400, { error: "sku is required" }), "Not added: sku is required", "error"],
    ["index gone", answer(404, { error: "index 4 out of range" }), "Not added: index 4 out of range", "error"],
  ];
  for (const [name, r, text, level] of cases) assert.deepEqual(deviceOutcome(r, "Added “Desk”.", "Not added"), { text, level }, name);
});

test("an auto-populate reports what it added and skipped, and the server's text when the scan failed", () => {
  const cases: [string, ReturnType<typeof answer>, string, string][] = [
    ["live", answer(200, { added: 2, skipped: 1, live: true, live_count: 3, restart_required: false }), "Added 2, skipped 1. The show drives 3 lights now.", "ok"],
    ["one light", answer(200, { added: 1, skipped: 0, live: true, live_count: 1 }), "Added 1, skipped 0. The show drives 1 light now.", "ok"],
    ["waits for a restart", answer(200, { added: 2, skipped: 0, live: false, restart_required: true }), "Added 2, skipped 0. Restart Beatforge to drive the new lights.", "warn"],
    ["scan failed", answer(500, { error: "Scan failed: no network interface" }), "Scan failed: no network interface", "error"],
    ["no answer", answer(0, {}, "The server did not answer in time."), "The server did not answer in time.", "error"],
  ];
  for (const [name, r, text, level] of cases) assert.deepEqual(autopopulateOutcome(r), { text, level }, name);
});

test("the scan bar fills over the 3-s window, then says the scan waits for another", () => {
  const cases: [number, number, boolean][] = [
    [-20, 0, false],
    [0, 0, false],
    [1500, 0.5, false],
    [3000, 1, true],
    [12000, 1, true],
  ];
  for (const [elapsed, fraction, waiting] of cases) {
    const p = scanProgress(elapsed);
    assert.equal(p.fraction, fraction, `${elapsed} ms`);
    assert.equal(p.text.includes("waiting for another scan"), waiting, `${elapsed} ms: ${p.text}`);
  }
});
