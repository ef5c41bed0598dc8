import { test } from "node:test";
import assert from "node:assert/strict";
import {
  addOutcome,
  addressNeeds,
  channelsNote,
  clashes,
  defaultNames,
  enabledOutcome,
  nodeBody,
  nodeHealth,
  overlapText,
  overlapsOf,
  personalityText,
  planAdd,
  progressView,
  readDiscoverStatus,
  readDiscovery,
  readSettings,
  replacementsHold,
  repatchBody,
  repatchOutcome,
  restartStillNeeded,
  reviewDrafts,
  reviewRows,
  rowSlot,
  type Discovered,
  type RowDraft,
} from "../src/lib/dmx";
import { readFixtures, readTemplates } from "../src/lib/rig";
import type { Health } from "../src/lib/snapshot";
import { XSS, answer } from "./helpers";

test("the DMX settings read as the switch and select show them, and every node keeps its place in the list", () => {
  const cases: [string, unknown, string][] = [
    ["on", true, "on"],
    ["off", false, "off"],
    ["auto", "auto", "auto"],
    ["missing", undefined, "auto"],
    ["true as text is not on", "true", "auto"],
  ];
  for (const [name, enabled, want] of cases) assert.equal(readSettings({ enabled }).enabled, want, name);
  const s = readSettings({ protocol: "sacn", nodes: [{ ip: " 10.0.0.5 ", universe: 3 }, "junk", { universe: "2" }, { ip: "10.0.0.6" }] });
  assert.equal(s.protocol, "sacn");
  assert.deepEqual(s.nodes, [
    { index: 0, ip: "10.0.0.5", universe: 3 },
    { index: 1, ip: "", universe: 0 },
    { index: 2, ip: "", universe: 2 },
    { index: 3, ip: "10.0.0.6", universe: 0 },
  ]);
  assert.equal(readSettings({}).protocol, "artnet", "the server's default protocol");
});

test("a node is sent only with an IPv4 address the sender can reach and a universe Art-Net can name, once per universe", () => {
  const nodes = readSettings({ nodes: [{ ip: "192.168.1.50", universe: 0 }, { ip: "192.168.1.51", universe: 1 }] }).nodes;
  const sent: [string, string, string, number | null, { ip: string; universe: number }][] = [
    ["plain", "192.168.1.60", "0", null, { ip: "192.168.1.60", universe: 0 }],
    ["trimmed", "  10.0.0.1 ", " 7 ", null, { ip: "10.0.0.1", universe: 7 }],
    ["highest universe", "10.0.0.1", "32767", null, { ip: "10.0.0.1", universe: 32767 }],
    ["the same IP on another universe", "192.168.1.50", "1", null, { ip: "192.168.1.50", universe: 1 }],
    ["an edit that keeps its own place", "192.168.1.51", "1", 1, { ip: "192.168.1.51", universe: 1 }],
    ["broadcast address", "255.255.255.255", "0", null, { ip: "255.255.255.255", universe: 0 }],
  ];
  for (const [name, ip, u, self, body] of sent) assert.deepEqual(nodeBody(ip, u, nodes, self), { body }, name);
  const refused: [string, string, string, number | null, string][] = [
    ["empty", "  ", "0", null, "Type the node's IP address."],
    ["octet past 255", "192.168.1.256", "0", null, "“192.168.1.256” is not an IPv4 address such as 192.168.1.50."],
    ["leading zero", "192.168.01.5", "0", null, "“192.168.01.5” is not an IPv4 address such as 192.168.1.50."],
    ["three parts", "192.168.1", "0", null, "“192.168.1” is not an IPv4 address such as 192.168.1.50."],
    ["a host name", "node.local", "0", null, "“node.local” is not an IPv4 address such as 192.168.1.50."],
    ["markup", XSS, "0", null, `“${XSS}” is not an IPv4 address such as 192.168.1.50.`],
    ["universe past Art-Net's range", "10.0.0.1", "32768", null, "The universe must be a whole number 0–32767."],
    ["negative universe", "10.0.0.1", "-1", null, "The universe must be a whole number 0–32767."],
    ["universe not whole", "10.0.0.1", "1.5", null, "The universe must be a whole number 0–32767."],
    ["listed already", "192.168.1.50", "0", null, "192.168.1.50 is listed for universe 0 already."],
    ["an edit onto another node", "192.168.1.50", "0", 1, "192.168.1.50 is listed for universe 0 already."],
  ];
  for (const [name, ip, u, self, error] of refused) assert.deepEqual(nodeBody(ip, u, nodes, self), { error }, name);
});

test("a node's health comes from the show's report for its IP: green when answering, red when silent, grey without a report", () => {
  const reports: Health[] = [
    { ip: "10.0.0.1", name: "10.0.0.1", responding: true, ageMs: 420 },
    { ip: "10.0.0.2", name: `Node ${XSS}`, responding: false, ageMs: 65000 },
    { ip: "10.0.0.3", name: "10.0.0.3", responding: false, ageMs: null },
  ];
  const cases: [string, string, Health[] | null, ReturnType<typeof nodeHealth>][] = [
    ["answering", "10.0.0.1", reports, { state: "up", text: "answering · 420 ms ago", name: "" }],
    ["silent, with the name it reported", "10.0.0.2", reports, { state: "down", text: "silent · 65 s ago", name: `Node ${XSS}` }],
    ["never answered", "10.0.0.3", reports, { state: "down", text: "silent · never answered", name: "" }],
    ["not in the report", "10.0.0.9", reports, { state: "unknown", text: "no report from the show", name: "" }],
    ["no report yet", "10.0.0.1", null, { state: "unknown", text: "waiting for the show", name: "" }],
    ["a node without an IP matches nothing", "", [{ ip: "", name: "", responding: true, ageMs: 1 }], { state: "unknown", text: "no report from the show", name: "" }],
  ];
  for (const [name, ip, r, want] of cases) assert.deepEqual(nodeHealth(ip, r), want, name);
});

test("a restart hint stays until the show has been restarted, which its uptime starting over shows", () => {
  const cases: [string, { at: number | null } | null, number | null, boolean][] = [
    ["nothing asked", null, 50, false],
    ["asked, same run", { at: 100 }, 130, true],
    ["asked just now", { at: 100 }, 100, true],
    ["restarted since", { at: 100 }, 4, false],
    ["asked before the first report", { at: null }, 4, true],
    ["no report now", { at: 100 }, null, true],
  ];
  for (const [name, mark, now, want] of cases) assert.equal(restartStillNeeded(mark, now), want, name);
});

test("answers to the output switch say whether the change runs now or from the next start", () => {
  const cases: [string, Record<string, unknown>, string, string][] = [
    ["on, live", { enabled: true, live: true, restart_required: false }, "DMX output is on.", "ok"],
    ["off, live", { enabled: false, live: true, restart_required: false }, "DMX output is off.", "ok"],
    ["on, after a restart", { enabled: true, live: false, restart_required: true }, "Saved: DMX output is on from the next start.", "warn"],
  ];
  for (const [name, data, text, level] of cases) assert.deepEqual(enabledOutcome(answer(200, data)), { text, level }, name);
});

const PAR = {
  uid: "4c55:00000001",
  manufacturer: "Acme",
  model: "PAR 7",
  dmx_footprint: 8,
  dmx_start_address: 1,
  current_personality: 2,
  personality_count: 3,
  device_model_id: 7,
  personality_descriptions: ["3-channel", "8-channel", "12-channel"],
  source_node_ip: "10.0.0.1",
  universe: 0,
  overlap_candidates: [{ index: 0, name: "Old Wash", address: 1, channels: 8, universe: 0 }, { name: "no index" }, "junk"],
};
const BLANK = { uid: "4c55:00000002", manufacturer: "", model: "", dmx_footprint: 4, dmx_start_address: 0, universe: 0, source_node_ip: "10.0.0.1" };

test("a discovery reads defensively: an address outside 1–512 is unknown, candidates without an index are dropped", () => {
  const d = readDiscovery({
    fixtures: [PAR, { ...BLANK, dmx_start_address: 600, dmx_footprint: 9999 }, null],
    broadcast_used: false,
    configured_nodes: ["10.0.0.1", 5],
  });
  assert.equal(d.fixtures.length, 3);
  const [par, odd, none] = d.fixtures;
  assert.deepEqual([par.uid, par.start, par.footprint, par.personality, par.personalityCount, par.deviceModelId], ["4c55:00000001", 1, 8, 2, 3, 7]);
  assert.deepEqual(par.candidates, [{ index: 0, name: "Old Wash", address: 1, channels: 8, universe: 0 }]);
  assert.deepEqual([odd.start, odd.footprint], [0, 512]);
  assert.deepEqual([none.uid, none.start, none.candidates], ["", 0, []]);
  assert.deepEqual(d.configuredNodes, ["10.0.0.1"]);
  assert.equal(readDiscovery({ broadcast_used: true }).broadcastUsed, true);
});

test("personalities read as “current of count”, and names start as model, maker or UID, alike ones numbered", () => {
  const base = readDiscovery({ fixtures: [PAR] }).fixtures[0];
  const cases: [string, Partial<Discovered>, string][] = [
    ["with its description", {}, "2 of 3 · 8-channel"],
    ["description missing", { personalities: [] }, "2 of 3"],
    ["count unknown", { personalityCount: 0, personalities: [] }, "2"],
    ["no personality", { personality: 0 }, ""],
  ];
  for (const [name, patch, want] of cases) assert.equal(personalityText({ ...base, ...patch }), want, name);

  const found = readDiscovery({
    fixtures: [PAR, { ...BLANK, manufacturer: "Lumo" }, BLANK, PAR, { ...PAR, model: `Spot ${XSS}` }],
  }).fixtures;
  assert.deepEqual(defaultNames(found), ["PAR 7 1", "Lumo", "RDM 4c55:00000002", "PAR 7 2", `Spot ${XSS}`]);
});

test("the progress bar shows the phase, and counts once the fixtures are counted", () => {
  const cases: [string, Record<string, unknown> | null, ReturnType<typeof progressView>][] = [
    ["no status yet", null, { label: "Starting discovery", fraction: null, count: "" }],
    ["the last walk's status, not running", { running: false, phase: "done", uids_total: 9, uids_done: 9 }, { label: "Starting discovery", fraction: null, count: "" }],
    ["flushing", { running: true, phase: "flushing", uids_total: 0, uids_done: 0 }, { label: "Clearing the nodes' fixture lists", fraction: null, count: "" }],
    ["asking", { running: true, phase: "asking", uids_total: 8, uids_done: 2 }, { label: "Asking each fixture about itself", fraction: 0.25, count: "2 / 8 fixtures" }],
    ["more done than counted", { running: true, phase: "asking", uids_total: 4, uids_done: 6 }, { label: "Asking each fixture about itself", fraction: 1, count: "4 / 4 fixtures" }],
    ["a phase this page does not know", { running: true, phase: "resting", uids_total: 0, uids_done: 0 }, { label: "resting", fraction: null, count: "" }],
  ];
  for (const [name, raw, want] of cases) assert.deepEqual(progressView(raw && readDiscoverStatus(raw)), want, name);
});

function rows(found: Discovered[], patch: Partial<RowDraft>[] = []): RowDraft[] {
  return reviewDrafts(found, null).map((d, i) => ({ ...d, ...patch[i] }));
}

test("a new discovery starts every row included at its reported address, and keeps what the user set for fixtures seen before", () => {
  const first = readDiscovery({ fixtures: [PAR, BLANK] }).fixtures;
  assert.deepEqual(reviewDrafts(first, null), [
    { include: true, name: "PAR 7", role: null, templateId: "", address: "1", keep: [] },
    { include: true, name: "RDM 4c55:00000002", role: null, templateId: "", address: "", keep: [] },
  ]);
  const edited = rows(first, [{ name: "Front", include: false, templateId: "acme-par" }]);
  const again = readDiscovery({ fixtures: [{ ...BLANK, uid: "4c55:00000003" }, PAR] }).fixtures;
  const drafts = reviewDrafts(again, { found: first, drafts: edited });
  assert.deepEqual(drafts[1], edited[0]);
  assert.equal(drafts[0].name, "RDM 4c55:00000003");
});

test("fixtures without an address ask for one free block per universe and take it in turn", () => {
  const found = readDiscovery({
    fixtures: [
      BLANK,
      PAR,
      { ...BLANK, uid: "b", dmx_footprint: 0 },
      { ...BLANK, uid: "c", universe: 2, dmx_footprint: 12 },
      { ...BLANK, uid: "d", dmx_footprint: 6 },
      { ...BLANK, uid: "e", dmx_footprint: 6 },
    ],
  }).fixtures;
  const drafts = rows(found, [{}, {}, {}, {}, {}, { address: "300" }]);
  assert.deepEqual(addressNeeds(found, drafts), [
    { universe: 0, channels: 11, rows: [{ row: 0, offset: 0 }, { row: 2, offset: 4 }, { row: 4, offset: 5 }] },
    { universe: 2, channels: 12, rows: [{ row: 3, offset: 0 }] },
  ]);
});

const CATALOG = new Map(
  readTemplates({ templates: [{ id: "acme-par", name: "PAR 7", manufacturer: "Acme", channels: 8, default_role: "mid_wash" }, { id: "bar", name: "Bar", channels: 16 }] }).map((t) => [t.id, t]),
);
const RIG = readFixtures([
  { name: "Old Wash", address: 1, universe: 0, channels: 8 },
  { name: "Spot", address: 20, universe: 0, channels: 4 },
  { name: "Far", address: 1, universe: 1, channels: 8 },
]);

test("a row overlaps the configured fixtures at its current address, as the rig read last has them", () => {
  const par = readDiscovery({ fixtures: [PAR] }).fixtures[0];
  const at = (address: string, templateId = "") => rowSlot(par, { ...rows([par])[0], address, templateId }, CATALOG.get(templateId) ?? null);
  const cases: [string, ReturnType<typeof at>, ReturnType<typeof readFixtures> | null, string[]][] = [
    ["at its reported address, before the rig is read", at("1"), null, ["Old Wash"]],
    ["at its reported address", at("1"), RIG, ["Old Wash"]],
    ["moved onto another fixture", at("18"), RIG, ["Spot"]],
    ["the last channel on the next fixture's first", at("13"), RIG, ["Spot"]],
    ["one channel short of the next fixture", at("12"), RIG, []],
    ["moved clear of all", at("100"), RIG, []],
    ["a larger template reaches further", at("5", "bar"), RIG, ["Old Wash", "Spot"]],
    ["the rig's fixture at that index is another one now", at("1"), readFixtures([{ name: "New", address: 300, universe: 0, channels: 1 }]), []],
    ["the fixture the discovery named is gone", at("1"), [], []],
    ["no address that fits", at("510"), RIG, []],
  ];
  for (const [name, slot, rig, want] of cases) assert.deepEqual(overlapsOf(slot, par.candidates, rig).map((c) => c.name), want, name);
  assert.equal(overlapText(par.candidates[0], true), "will replace: Old Wash (U0 · 1–8)");
  assert.equal(overlapText({ ...par.candidates[0], name: XSS }, false), `kept, overlapping: ${XSS} (U0 · 1–8)`);
});

test("each review row shows its template's size and role, what it replaces or keeps, and the rows it shares channels with", () => {
  const found = readDiscovery({ fixtures: [PAR, { ...BLANK, dmx_start_address: 5 }, { ...BLANK, uid: "x", dmx_start_address: 20 }] }).fixtures;
  const drafts = rows(found, [{ templateId: "bar" }, { keep: [0], name: "  " }, { include: false }]);
  const views = reviewRows(found, drafts, CATALOG, RIG);
  assert.deepEqual(
    views.map((v) => [v.template?.id ?? "", v.channels, v.role, v.overlaps.map((o) => o.text), v.clash]),
    [
      ["bar", 16, "ambient", ["will replace: Old Wash (U0 · 1–8)"], ["4c55:00000002"]],
      ["", 4, "ambient", ["kept, overlapping: Old Wash (U0 · 1–8)"], ["PAR 7"]],
      ["", 4, "ambient", [], []],
    ],
  );
  assert.equal(reviewRows(found, rows(found, [{ templateId: "acme-par" }]), CATALOG, RIG)[0].role, "mid_wash", "the template's suggested role");
});

test("the add request carries each included row and replaces the overlaps the user did not keep", () => {
  const found = readDiscovery({ fixtures: [PAR, { ...BLANK, dmx_start_address: 18 }, { ...PAR, uid: "4c55:00000009", dmx_start_address: 100 }] }).fixtures;
  const drafts = rows(found, [{ templateId: "acme-par", name: " Front " }, { role: "high_accent" }, { include: false }]);
  const plan = planAdd(found, drafts, CATALOG, RIG);
  assert.ok("body" in plan);
  assert.deepEqual(plan.body, {
    fixtures: [
      { template_id: "acme-par", name: "Front", universe: 0, address: 1, role: "mid_wash", uid: "4c55:00000001", source_node_ip: "10.0.0.1" },
      { template_id: "", name: "RDM 4c55:00000002", universe: 0, address: 18, role: "high_accent", uid: "4c55:00000002", source_node_ip: "10.0.0.1" },
    ],
    replace_indices: [0, 1],
  });
  assert.deepEqual(plan.replacing.map((c) => c.name), ["Old Wash", "Spot"]);
  const kept = planAdd(found, rows(found, [{ keep: [0] }, { keep: [1] }, { include: false }]), CATALOG, RIG);
  assert.ok("body" in kept);
  assert.deepEqual(kept.body.replace_indices, []);
});

test("the add is refused, saying which fixture and why, before anything is sent", () => {
  const found = readDiscovery({ fixtures: [PAR, BLANK] }).fixtures;
  const cases: [string, Partial<RowDraft>[], string][] = [
    ["nothing ticked", [{ include: false }, { include: false }], "Tick at least one fixture to add."],
    ["no name", [{ name: "  " }, { address: "20" }], "RDM 4c55:00000001: give it a name."],
    ["no address", [{}, {}], "RDM 4c55:00000002: the start address must be 1–509 for 4 channels."],
    ["past the end of the universe", [{ address: "506" }, { address: "20" }], "RDM 4c55:00000001: the start address must be 1–505 for 8 channels."],
    ["a template's size counts", [{ templateId: "bar", address: "500" }, { address: "20" }], "RDM 4c55:00000001: the start address must be 1–497 for 16 channels."],
    ["names the show would mix up", [{ name: "Front Wash" }, { name: "front_wash", address: "20" }], "“Front Wash” and “front_wash” would share one name in the show; give each its own."],
    ["a template gone from the catalog", [{ templateId: "gone" }, { address: "20" }], "RDM 4c55:00000001: the template “gone” is not in the catalog."],
    ["an unknown role", [{ role: "lead" }, { address: "20" }], "RDM 4c55:00000001: pick a role."],
    ["the name of a fixture that stays", [{ name: "far" }, { address: "30" }], "“far” is the name of a fixture in the rig already (“Far”); give it its own."],
    ["the name of an overlap it keeps", [{ name: "Old Wash", keep: [0] }, { address: "30" }], "“Old Wash” is the name of a fixture in the rig already (“Old Wash”); give it its own."],
  ];
  for (const [name, patch, error] of cases) assert.deepEqual(planAdd(found, rows(found, patch), CATALOG, RIG), { error }, name);
  assert.ok("body" in planAdd(found, rows(found, [{ name: "Old Wash" }, { address: "30" }]), CATALOG, RIG), "the name of the fixture it replaces is free");
});

test("replacements go ahead only while the rig still has those fixtures where the review saw them", () => {
  const replacing = [{ index: 1, name: "Spot", universe: 0, address: 20, channels: 4 }];
  assert.equal(replacementsHold(replacing, RIG), true);
  assert.equal(replacementsHold(replacing, RIG.slice(0, 1)), false, "removed");
  assert.equal(replacementsHold(replacing, readFixtures([RIG[0], { name: "Spot", address: 40, universe: 0, channels: 4 }])), false, "moved");
  assert.equal(replacementsHold(replacing, readFixtures([{ name: "Spot", address: 20, universe: 0 }, RIG[0]])), false, "another one at its index");
});

test("rows that share channels with each other, and templates that do not match the reported footprint, are pointed out", () => {
  const slot = (address: number, channels: number, universe = 0) => ({ universe, address, channels });
  assert.deepEqual(clashes([slot(1, 8), slot(8, 4), slot(11, 1), slot(12, 1), null, slot(1, 8, 1)]), [[1], [0, 2], [1], [], [], []]);
  const par = readDiscovery({ fixtures: [PAR] }).fixtures[0];
  const cases: [string, Partial<Discovered>, string, RegExp | null][] = [
    ["template matches", {}, "acme-par", null],
    ["template of another size", {}, "bar", /takes 16 channels; the fixture reports 8/],
    ["footprint unknown", { footprint: 0 }, "bar", null],
    ["custom, several channels", {}, "", /one dimmer channel.*its 8 channels/],
    ["custom, one channel", { footprint: 1 }, "", null],
  ];
  for (const [name, patch, id, want] of cases) {
    const note = channelsNote({ ...par, ...patch }, CATALOG.get(id) ?? null);
    if (want) assert.match(note, want, name);
    else assert.equal(note, "", name);
  }
});

test("an add's answer says what was added and replaced, and whether the show runs them yet", () => {
  const live = { ok: true, live: true, errors: [], unpaused: false };
  const cases: [string, ReturnType<typeof answer>, string, string][] = [
    ["live", answer(200, { added: 2, replaced: 1, restart_required: false, reload: live }), "Added 2 fixtures, replaced 1.", "ok"],
    ["one, nothing replaced", answer(200, { added: 1, replaced: 0, restart_required: false, reload: live }), "Added 1 fixture.", "ok"],
    ["reload not live", answer(200, { added: 1, replaced: 0, restart_required: true, reload: { ...live, live: false } }), "Added 1 fixture. Restart Beatforge to use them.", "warn"],
    ["reload failed", answer(200, { added: 1, replaced: 0, restart_required: true, reload: { ...live, ok: false, live: false } }),
      "Added 1 fixture. Saved to config.yaml, but the running show did not take it.", "warn"],
    ["no reload", answer(200, { added: 3, replaced: 0, restart_required: true, reload: null }), "Added 3 fixtures. Saved to config.yaml; restart Beatforge to use it.", "warn"],
    ["refused", answer(400, { error: `Stamp failed: No template in catalog: ${XSS}` }), `Not added: Stamp failed: No template in catalog: ${XSS}`, "error"],
  ];
  for (const [name, r, text, level] of cases) assert.deepEqual(addOutcome(r), { text, level }, name);
});

test("a re-patch is sent for an address the fixture fits at, and its answer is the new place or the server's reason", () => {
  const [wash] = readFixtures([{ name: "Wash", address: 1, universe: 2, channels: 8, rdm_uid: "4c55:00000001" }]);
  const sent: [string, string, unknown][] = [
    ["first", "1", { body: { fixture_index: 0, address: 1 } }],
    ["last that fits", " 505 ", { body: { fixture_index: 0, address: 505 } }],
    ["runs past 512", "506", { error: "The new address must be 1–505: “Wash” takes 8 channels." }],
    ["zero", "0", { error: "The new address must be 1–505: “Wash” takes 8 channels." }],
    ["not a number", "abc", { error: "The new address must be 1–505: “Wash” takes 8 channels." }],
  ];
  for (const [name, typed, want] of sent) assert.deepEqual(repatchBody(wash, typed), want, name);
  assert.deepEqual(repatchBody({ ...wash, channels: 1 }, "513"), { error: "The new address must be 1–512." });

  const moved = { name: "Wash", address: 40, universe: 2, channels: 8, rdm_uid: "4c55:00000001" };
  const cases: [string, ReturnType<typeof answer>, string, string][] = [
    ["moved", answer(200, { ok: true, fixture: moved, fixtures: [moved], restart_required: true }),
      "“Wash” now starts at U2 · 40–47. Saved to config.yaml; restart Beatforge to use it.", "warn"],
    ["moved, no entry in the answer", answer(200, { ok: true, restart_required: true }), "“Wash” now starts at U2 · 40–47. Saved to config.yaml; restart Beatforge to use it.", "warn"],
    ["no acknowledgement", answer(502, { error: "Fixture 4c55:00000001 did not ACK the SET." }), "Not re-patched: Fixture 4c55:00000001 did not ACK the SET.", "error"],
    ["timed out", answer(0, {}, "The server did not answer in time."), "Not re-patched: The server did not answer in time.", "error"],
  ];
  for (const [name, r, text, level] of cases) assert.deepEqual(repatchOutcome(r, wash, 40), { text, level }, name);
});
