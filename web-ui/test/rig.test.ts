import { test } from "node:test";
import assert from "node:assert/strict";
import {
  buildChannelMap,
  categoriesOf,
  changeReport,
  editBody,
  errorPlace,
  filterTemplates,
  fixtureDraft,
  namePreview,
  nextChannel,
  readChannelMap,
  readFixture,
  readReload,
  readSuggestion,
  readTemplates,
  refreshOutcome,
  slotsText,
  snapshotKey,
  takesPositions,
  type ChannelDraft,
} from "../src/lib/rig";
import { XSS, answer } from "./helpers";

const CATALOG = readTemplates({
  templates: [
    { id: "acme-par", name: "Acme PAR", manufacturer: "Acme", channels: 8, category: "par", default_role: "mid_wash" },
    { id: "acme-spot", name: "Spot 60", manufacturer: "Acme", channels: 6, category: "moving_head", default_role: "bass_mover" },
    { id: "lumo-bar", name: "Bright Bar", manufacturer: "Lumo", channels: 4, category: "strip", default_role: "mid_wash" },
    { id: "hack", name: `Hack ${XSS}`, manufacturer: "", channels: 2, category: "effect", default_role: "lead" },
    { name: "no id is no template" },
    "not a row",
  ],
});

test("the catalog is searched by every typed word in maker, model or id, within a category, and the shown list is capped", () => {
  assert.deepEqual(CATALOG.map((t) => t.id), ["acme-par", "acme-spot", "lumo-bar", "hack"]);
  assert.equal(CATALOG[3].name, `Hack ${XSS}`, "names stay as the server wrote them");
  assert.equal(CATALOG[3].defaultRole, "ambient", "a role the page does not know reads as ambient");
  const cases: [string, string, string, string[]][] = [
    ["no filter: all", "", "", ["acme-par", "acme-spot", "lumo-bar", "hack"]],
    ["maker", "acme", "", ["acme-par", "acme-spot"]],
    ["any case, model word", "BRIGHT", "", ["lumo-bar"]],
    ["maker and model words together", "acme 60", "", ["acme-spot"]],
    ["words out of order", "bar lumo", "", ["lumo-bar"]],
    ["id", "lumo-bar", "", ["lumo-bar"]],
    ["a word no row has", "acme zzz", "", []],
    ["category alone", "", "moving_head", ["acme-spot"]],
    ["category and words", "acme", "par", ["acme-par"]],
    ["markup is searched as text", "<img", "", ["hack"]],
  ];
  for (const [name, query, category, want] of cases) {
    const m = filterTemplates(CATALOG, query, category, 50);
    assert.deepEqual(m.shown.map((t) => t.id), want, name);
    assert.equal(m.total, want.length, name);
  }
  const capped = filterTemplates(CATALOG, "", "", 2);
  assert.deepEqual([capped.shown.map((t) => t.id), capped.total], [["acme-par", "acme-spot"], 4]);
  assert.deepEqual(categoriesOf(CATALOG), ["effect", "moving_head", "par", "strip"]);
});

const LONG_MAP = {
  "4": { type: "color_wheel", positions: { "32": "Blue", "0": "Open", "16": "Red" }, step: 16, invert: "yes" },
  "1": "pan",
  "2": { type: "dimmer", range: [10, 200], default: 5, threshold: 0.5, invert: false },
  "10": { type: "gobo_wheel", positions: 8, invert: "off" },
};

test("a channel map reads into editor rows in channel order and writes back whole, long form, keeping what the editor does not show", () => {
  const rows = readChannelMap(LONG_MAP);
  assert.deepEqual(
    rows.map((r) => [r.number, r.type, r.lo, r.hi, r.def, r.invert, r.positions]),
    [
      ["1", "pan", "0", "255", "0", false, ""],
      ["2", "dimmer", "10", "200", "5", false, ""],
      ["4", "color_wheel", "0", "255", "0", true, "0 = Open\n16 = Red\n32 = Blue"],
      ["10", "gobo_wheel", "0", "255", "0", false, "8"],
    ],
  );
  assert.deepEqual(buildChannelMap(rows), {
    map: {
      "1": { type: "pan", range: [0, 255], default: 0 },
      "2": { threshold: 0.5, type: "dimmer", range: [10, 200], default: 5 },
      "4": { step: 16, type: "color_wheel", range: [0, 255], default: 0, positions: { "0": "Open", "16": "Red", "32": "Blue" }, invert: true },
      "10": { type: "gobo_wheel", range: [0, 255], default: 0, positions: 8 },
    },
  });
  // Edits land in their channel; a moved channel is written under its new number, in order.
  const edited = rows.map((r): ChannelDraft => (r.number === "1" ? { ...r, number: "12", invert: true, hi: "127" } : r));
  edited[2] = { ...edited[2], positions: "0 = Open\n  48: Green  \n\n16=Red" };
  const built = buildChannelMap(edited);
  assert.ok("map" in built);
  assert.deepEqual(Object.keys(built.map), ["2", "4", "10", "12"]);
  assert.deepEqual(built.map["12"], { type: "pan", range: [0, 127], default: 0, invert: true });
  assert.deepEqual((built.map["4"] as Record<string, unknown>).positions, { "0": "Open", "16": "Red", "48": "Green" });
  for (const broken of [null, [], "dimmer", 5]) assert.deepEqual(readChannelMap(broken), []);
});

test("the editor refuses a channel map the rig could not use, saying which channel and why", () => {
  const ok = readChannelMap({ "1": "dimmer", "2": "color_wheel" });
  const cases: [string, (rows: ChannelDraft[]) => ChannelDraft[], string][] = [
    ["no channels", () => [], "A fixture needs at least one channel."],
    ["channel 0", (r) => [{ ...r[0], number: "0" }, r[1]], "“0” is not a channel number 1–512."],
    ["channel 513", (r) => [{ ...r[0], number: "513" }, r[1]], "“513” is not a channel number 1–512."],
    ["not a number", (r) => [{ ...r[0], number: "two" }, r[1]], "“two” is not a channel number 1–512."],
    ["listed twice", (r) => [r[0], { ...r[1], number: " 1 " }], "Channel 1 is listed twice."],
    ["no type", (r) => [r[0], { ...r[1], type: " " }], "Channel 2 has no type."],
    ["low end off the scale", (r) => [{ ...r[0], lo: "-1" }, r[1]], "Channel 1: the low end must be a whole number 0–255."],
    ["high end above 255", (r) => [{ ...r[0], hi: "256" }, r[1]], "Channel 1: the high end must be a whole number 0–255."],
    ["default not whole", (r) => [r[0], { ...r[1], def: "1.5" }], "Channel 2: the default must be a whole number 0–255."],
    ["a position without a value", (r) => [r[0], { ...r[1], positions: "0 = Open\nRed" }], "Channel 2: the position “Red” is not “value = label” with a value 0–255."],
    ["a position past 255", (r) => [r[0], { ...r[1], positions: "300 = Red" }], "Channel 2: the position “300 = Red” is not “value = label” with a value 0–255."],
    ["a count of 0", (r) => [r[0], { ...r[1], positions: "0" }], "Channel 2: a count of positions must be 1–256."],
  ];
  for (const [name, edit, error] of cases) assert.deepEqual(buildChannelMap(edit(ok)), { error }, name);
});

test("a new channel follows the highest; wheels and channels with positions offer the positions field", () => {
  const rows = readChannelMap({ "1": "dimmer", "7": "strobe" });
  assert.deepEqual(nextChannel(rows), { number: "8", type: "unused", lo: "0", hi: "255", def: "0", invert: false, positions: "", rest: {} });
  assert.equal(nextChannel([]).number, "1");
  assert.equal(nextChannel(readChannelMap({ "512": "dimmer" })).number, "512", "never past the universe");
  const cases: [string, Partial<ChannelDraft>, boolean][] = [
    ["colour wheel", { type: "color_wheel" }, true],
    ["gobo wheel", { type: "gobo_wheel" }, true],
    ["effect", { type: "effect" }, true],
    ["dimmer", { type: "dimmer" }, false],
    ["dimmer that has positions", { type: "dimmer", positions: "4" }, true],
  ];
  for (const [name, patch, want] of cases) assert.equal(takesPositions({ ...rows[0], ...patch }), want, name);
});

test("copies are named as the server names them, and the preview shortens a long block", () => {
  const cases: [string, number, string][] = [
    ["Acme PAR", 1, "Acme PAR"],
    ["Acme PAR", 3, "Acme PAR 1, Acme PAR 2, Acme PAR 3"],
    ["Wash {n}", 2, "Wash 1, Wash 2"],
    ["Wash {n}", 1, "Wash 1"],
    ["Spot {n} ({n})", 2, "Spot 1 (1), Spot 2 (2)"],
    ["Bar", 12, "Bar 1, Bar 2, …, Bar 12"],
    [XSS, 2, `${XSS} 1, ${XSS} 2`],
  ];
  for (const [base, count, want] of cases) assert.equal(namePreview(base, count), want, `${base} × ${count}`);
});

test("a fixture entry reads defensively, and its slots and live key are as the show files them", () => {
  const f = readFixture({ name: "Front Wash", address: "100", universe: 2, role: "mid_wash", channel_map: { "1": "dimmer", "6": "rgb_b" }, stamped_from: "acme-par" }, 3);
  assert.deepEqual([f.index, f.name, f.address, f.universe, f.channels, f.stampedFrom], [3, "Front Wash", 100, 2, 6, "acme-par"]);
  assert.equal(readFixture({ name: "RDM", channels: 12, channel_map: { "1": "dimmer" } }, 0).channels, 12, "the declared size wins");
  const empty = readFixture(null, 0);
  assert.deepEqual([empty.name, empty.address, empty.universe, empty.channels, empty.role], ["", 1, 0, 0, ""]);
  const slots: [number, number, number, string][] = [
    [0, 1, 8, "U0 · 1–8"],
    [3, 100, 1, "U3 · 100"],
    [0, 505, 8, "U0 · 505–512"],
  ];
  for (const [u, a, c, want] of slots) assert.equal(slotsText(u, a, c), want);
  const keys: [string, string][] = [
    ["Wash 1", "wash_1"],
    ["Stage  LEFT", "stage__left"],
    ["Ünïcode Bar", "Ünïcode_bar"],
  ];
  for (const [name, key] of keys) assert.equal(snapshotKey(name), key, name);
});

test("an edit sends only what changed, and refuses what the rig cannot take", () => {
  const f = readFixture({ name: "Wash 1", address: 1, universe: 0, role: "mid_wash", channels: 8, channel_map: { "1": "dimmer" } }, 0);
  const d = fixtureDraft(f);
  const sent: [string, Partial<typeof d>, Record<string, unknown>][] = [
    ["nothing changed", {}, {}],
    ["rename, trimmed", { name: "  Stage Left " }, { name: "Stage Left" }],
    ["move", { universe: "1", address: "505" }, { universe: 1, address: 505 }],
    ["role", { role: "ambient" }, { role: "ambient" }],
  ];
  for (const [name, patch, body] of sent) assert.deepEqual(editBody(f, { ...d, ...patch }), { body }, name);
  const refused: [string, Partial<typeof d>, string][] = [
    ["no name", { name: "  " }, "The fixture needs a name."],
    ["universe not a number", { universe: "front" }, "The universe must be a whole number 0–63999."],
    ["address 0", { address: "0" }, "The start address must be 1–505: the fixture takes 8 channels of 512."],
    ["runs past 512", { address: "506" }, "The start address must be 1–505: the fixture takes 8 channels of 512."],
    ["unknown role", { role: "lead" }, "Pick a role."],
  ];
  for (const [name, patch, error] of refused) assert.deepEqual(editBody(f, { ...d, ...patch }), { error }, name);
});

test("a change's answer says whether the running show took it, and where reload errors point", () => {
  const ok = { fixtures: [], restart_pending: false, reload: { ok: true, live: true, errors: [], unpaused: false } };
  const overlap = {
    stage: "fixtures",
    message: "Fixture #2 ('Bar') addr 3-6 overlaps #1 ('Wash 1') addr 1-8 on universe 0",
    index: 1,
    name: "Bar",
    field: "address",
  };
  const failed = { ...ok, restart_pending: true, reload: { ok: false, live: false, errors: [overlap, "junk"], unpaused: false } };
  const cases: [string, ReturnType<typeof answer>, { text: string; level: string }][] = [
    ["taken live", answer(200, ok), { text: "Added.", level: "ok" }],
    ["written, not live", answer(200, failed), { text: "Added. Saved to config.yaml, but the running show did not take it.", level: "warn" }],
    ["no reload on this server", answer(200, { ...ok, reload: null }), { text: "Added. Saved to config.yaml; restart Beatforge to use it.", level: "warn" }],
    ["refused", answer(400, { error: `Template has no channels ${XSS}` }), { text: `Not added: Template has no channels ${XSS}`, level: "error" }],
    ["no answer", answer(0, {}, "The server cannot be reached."), { text: "Not added: The server cannot be reached.", level: "error" }],
  ];
  for (const [name, r, want] of cases) assert.deepEqual(changeReport(r, "Added.", "Not added"), want, name);

  const reload = readReload(failed.reload);
  assert.deepEqual(reload?.errors, [{ ...overlap }]);
  assert.equal(errorPlace(reload!.errors[0]), "#2 Bar · address");
  assert.equal(errorPlace({ stage: "yaml", message: "bad", index: null, name: "", field: "" }), "");
  assert.equal(readReload(null), null);
});

test("the catalog refresh says whether anything changed, or the server's reason, and hands over the fresh listing", () => {
  const listing = [{ id: "new-par", name: "New PAR", channels: 7, category: "par" }];
  const cases: [string, ReturnType<typeof answer>, string, string, string[] | null][] = [
    ["up to date", answer(200, { ok: true, up_to_date: true, fixture_count: 4, previous_count: 4, templates: listing }), "Catalog is up to date", "ok", ["new-par"]],
    ["updated", answer(200, { ok: true, up_to_date: false, fixture_count: 1234, previous_count: 4, templates: listing }), "Catalog updated: 1234 fixtures", "ok", ["new-par"]],
    ["updated, no count", answer(200, { ok: true, up_to_date: false, templates: listing }), "Catalog updated: 1 fixture", "ok", ["new-par"]],
    ["download failed", answer(502, { ok: false, error: `Catalog download failed: HTTP 503 ${XSS}` }), `Catalog not refreshed: Catalog download failed: HTTP 503 ${XSS}`, "error", null],
    ["timed out", answer(0, {}, "The server did not answer in time."), "Catalog not refreshed: The server did not answer in time.", "error", null],
    ["a 200 that is not ok", answer(200, { ok: false, error: "busy" }), "Catalog not refreshed: busy", "error", null],
  ];
  for (const [name, r, text, level, ids] of cases) {
    const got = refreshOutcome(r);
    assert.deepEqual(got.outcome, { text, level }, name);
    assert.deepEqual(got.templates?.map((t) => t.id) ?? null, ids, name);
  }
});

test("an address suggestion reads as the free start, a full universe with its reason, or an error", () => {
  const cases: [string, ReturnType<typeof answer>, ReturnType<typeof readSuggestion>][] = [
    ["free start", answer(200, { address: 25, channels: 8, universe: 0, count: 3, total_channels: 24 }), { address: 25, full: false, error: "" }],
    ["full", answer(409, { error: "Cannot fit 500ch fixture on universe 0 (only 512 channels/universe).", universe_full: true }),
      { address: null, full: true, error: "Cannot fit 500ch fixture on universe 0 (only 512 channels/universe)." }],
    ["bad input", answer(400, { error: "channels must be 1-512" }), { address: null, full: false, error: "channels must be 1-512" }],
    ["a 200 without an address", answer(200, {}), { address: null, full: false, error: "The server suggested no address." }],
  ];
  for (const [name, r, want] of cases) assert.deepEqual(readSuggestion(r), want, name);
});
