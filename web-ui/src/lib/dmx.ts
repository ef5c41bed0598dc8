import type { ApiResult } from "./api";
import { bool, clamp, isObject, list, records, text } from "./coerce";
import { replyText } from "./format";
import { DMX_SLOTS, changeReport, copyName, isRole, readFixture, slotsText, snapshotKey, typedWhole, wholeOf, type RigFixture, type Template } from "./rig";
import type { Health } from "./snapshot";
import type { Outcome } from "./ui";

// The DMX routes' payloads read into what the DMX tab draws (output settings, Art-Net nodes and
// their health, the RDM discovery and its review, re-patching), and the bodies its changes send.

// ---------------------------------------------------------------------------------------------
// Output and nodes

export type Enabled = "auto" | "on" | "off";

export const PROTOCOLS: { id: string; label: string }[] = [
  { id: "artnet", label: "Art-Net" },
  { id: "sacn", label: "sACN (E1.31)" },
  { id: "both", label: "Art-Net and sACN" },
];

/** Art-Net's 15-bit port address: the highest universe a node may name. */
export const MAX_NODE_UNIVERSE = 32767;
const MAX_NODES = 1000;

export interface DmxNode {
  /** Its place in config.yaml's list, which the routes address it by. */
  index: number;
  ip: string;
  universe: number;
}

export interface DmxSettings {
  enabled: Enabled;
  protocol: string;
  nodes: DmxNode[];
}

/** The node list; an entry the page cannot read keeps its row so that the indexes stay right. */
export function readNodes(v: unknown): DmxNode[] {
  return records(v, MAX_NODES).map((o, index) => ({ index, ip: text(o.ip, 100).trim(), universe: wholeOf(o.universe) ?? 0 }));
}

/** `enabled` as config.yaml holds it: true, false, or anything else for automatic. */
export function readEnabled(v: unknown): Enabled {
  return v === true ? "on" : v === false ? "off" : "auto";
}

export function readSettings(d: Record<string, unknown>): DmxSettings {
  return { enabled: readEnabled(d.enabled), protocol: text(d.protocol, 40) || "artnet", nodes: readNodes(d.nodes) };
}

export function protocolLabel(id: string): string {
  return PROTOCOLS.find((p) => p.id === id)?.label ?? id;
}

/** The line after an output switch was taken: what runs now, or when it will. */
export function enabledOutcome(r: ApiResult, output = "DMX output"): Outcome {
  const on = r.data.enabled === true;
  if (r.data.live === true) return { text: `${output} is ${on ? "on" : "off"}.`, level: "ok" };
  return { text: `Saved: ${output} is ${on ? "on" : "off"} from the next start.`, level: "warn" };
}

/** When a change asked for a restart: the show's uptime then, or null when it was not known. */
export interface RestartMark {
  at: number | null;
}

/** Whether a restart asked for is still to come: a show running for less time than then has restarted. */
export function restartStillNeeded(mark: RestartMark | null, uptimeNow: number | null): boolean {
  if (!mark) return false;
  if (mark.at === null || uptimeNow === null) return true;
  return uptimeNow >= mark.at;
}

const OCTET = "(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)";
// The sender takes exactly four decimal parts with no leading zeros; anything else is never reached.
const IPV4 = new RegExp(`^${OCTET}(?:\\.${OCTET}){3}$`);

/** The body for a new or edited node (`self` is the edited one's index), or what is wrong with it. */
export function nodeBody(ip: string, universe: string, nodes: DmxNode[], self: number | null): { body: { ip: string; universe: number } } | { error: string } {
  const address = ip.trim();
  if (!address) return { error: "Type the node's IP address." };
  if (!IPV4.test(address)) return { error: `“${address}” is not an IPv4 address such as 192.168.1.50.` };
  const u = typedWhole(universe, 0, MAX_NODE_UNIVERSE);
  if (u === null) return { error: `The universe must be a whole number 0–${MAX_NODE_UNIVERSE}.` };
  if (nodes.some((n) => n.index !== self && n.ip === address && n.universe === u)) {
    return { error: `${address} is listed for universe ${u} already.` };
  }
  return { body: { ip: address, universe: u } };
}

export type HealthState = "up" | "down" | "unknown";

export interface NodeHealth {
  state: HealthState;
  text: string;
  /** The name the node reports, when it is not just its IP. */
  name: string;
}

/** A node's health from the show's report (null before the first one), matched by IP. */
export function nodeHealth(ip: string, reports: Health[] | null): NodeHealth {
  const h = ip ? reports?.find((x) => x.ip === ip) : undefined;
  if (!h) return { state: "unknown", text: reports ? "no report from the show" : "waiting for the show", name: "" };
  return { state: h.responding ? "up" : "down", text: replyText(h.responding, h.ageMs), name: h.name !== ip ? h.name : "" };
}

// ---------------------------------------------------------------------------------------------
// Discovery

/** A configured fixture whose channels a discovered one would share. */
export interface Candidate {
  index: number;
  name: string;
  universe: number;
  address: number;
  channels: number;
}

export interface Discovered {
  uid: string;
  manufacturer: string;
  model: string;
  footprint: number;
  /** 1–512, or 0 when the fixture did not say. */
  start: number;
  personality: number;
  personalityCount: number;
  personalities: string[];
  deviceModelId: number | null;
  sourceNodeIp: string;
  universe: number;
  candidates: Candidate[];
}

export interface Discovery {
  fixtures: Discovered[];
  broadcastUsed: boolean;
  configuredNodes: string[];
}

const MAX_FOUND = 2000;

function readCandidate(v: unknown): Candidate | null {
  if (!isObject(v)) return null;
  const index = wholeOf(v.index);
  if (index === null || index < 0) return null;
  return {
    index,
    name: text(v.name, 300) || `Fixture #${index + 1}`,
    universe: wholeOf(v.universe) ?? 0,
    address: wholeOf(v.address) ?? 0,
    channels: Math.max(1, wholeOf(v.channels) ?? 1),
  };
}

function readDiscovered(v: unknown): Discovered {
  const f = isObject(v) ? v : {};
  const start = wholeOf(f.dmx_start_address) ?? 0;
  return {
    uid: text(f.uid, 40),
    manufacturer: text(f.manufacturer, 200).trim(),
    model: text(f.model, 200).trim(),
    footprint: clamp(wholeOf(f.dmx_footprint) ?? 0, 0, DMX_SLOTS),
    start: start >= 1 && start <= DMX_SLOTS ? start : 0,
    personality: Math.max(0, wholeOf(f.current_personality) ?? 0),
    personalityCount: Math.max(0, wholeOf(f.personality_count) ?? 0),
    personalities: list(f.personality_descriptions)
      .slice(0, 255)
      .map((d) => text(d, 200)),
    deviceModelId: wholeOf(f.device_model_id),
    sourceNodeIp: text(f.source_node_ip, 100),
    universe: Math.max(0, wholeOf(f.universe) ?? 0),
    candidates: list(f.overlap_candidates)
      .slice(0, 100)
      .map(readCandidate)
      .filter((c): c is Candidate => c !== null),
  };
}

export function readDiscovery(d: Record<string, unknown>): Discovery {
  return {
    fixtures: list(d.fixtures).slice(0, MAX_FOUND).map(readDiscovered),
    broadcastUsed: bool(d.broadcast_used),
    configuredNodes: list(d.configured_nodes)
      .map((ip) => text(ip, 100))
      .filter(Boolean),
  };
}

/** "2 of 4 · 8-channel": the personality in use and its description; "" for a fixture without any. */
export function personalityText(f: Discovered): string {
  if (f.personality <= 0) return "";
  const which = f.personalityCount > 0 ? `${f.personality} of ${f.personalityCount}` : String(f.personality);
  const description = f.personalities[f.personality - 1] ?? "";
  return description ? `${which} · ${description}` : which;
}

/** Each fixture's name as first offered: its model, else its maker, else its UID; alike ones numbered. */
export function defaultNames(found: Discovered[]): string[] {
  const bases = found.map((f) => f.model || f.manufacturer || `RDM ${f.uid}`);
  const counts = new Map<string, number>();
  for (const b of bases) counts.set(b, (counts.get(b) ?? 0) + 1);
  const seen = new Map<string, number>();
  return bases.map((b) => {
    const n = (seen.get(b) ?? 0) + 1;
    seen.set(b, n);
    return copyName(b, n, counts.get(b) ?? 1);
  });
}

export interface DiscoverStatus {
  running: boolean;
  phase: string;
  total: number;
  done: number;
}

export function readDiscoverStatus(d: Record<string, unknown>): DiscoverStatus {
  return {
    running: d.running === true,
    phase: text(d.phase, 40),
    total: Math.max(0, wholeOf(d.uids_total) ?? 0),
    done: Math.max(0, wholeOf(d.uids_done) ?? 0),
  };
}

const PHASES: Record<string, string> = {
  idle: "Starting",
  flushing: "Clearing the nodes' fixture lists",
  waiting: "Waiting for the nodes to find their fixtures",
  listing: "Reading the nodes' fixture lists",
  asking: "Asking each fixture about itself",
  done: "Finishing",
};

export interface Progress {
  label: string;
  /** 0..1 once the fixtures are counted; null while nothing can be counted yet. */
  fraction: number | null;
  count: string;
}

/** What the progress bar shows for the last status of a running discovery (null before the first). */
export function progressView(s: DiscoverStatus | null): Progress {
  if (!s?.running) return { label: "Starting discovery", fraction: null, count: "" };
  const label = PHASES[s.phase] ?? s.phase;
  if (s.total <= 0) return { label, fraction: null, count: "" };
  const done = Math.min(s.done, s.total);
  return { label, fraction: done / s.total, count: `${done} / ${s.total} fixtures` };
}

// ---------------------------------------------------------------------------------------------
// The review of what was found

/** A discovered fixture's row in the review, as the user left it. */
export interface RowDraft {
  include: boolean;
  name: string;
  /** null follows the picked template's suggested role. */
  role: string | null;
  /** "" for a custom fixture. */
  templateId: string;
  address: string;
  /** Indexes of overlapping configured fixtures to keep; the others are replaced. */
  keep: number[];
}

/**
 * The rows for a discovery. A fixture that was in the review before keeps what the user set
 * there (matched by UID); the others start included, named, at the address they reported.
 */
export function reviewDrafts(found: Discovered[], before: { found: Discovered[]; drafts: RowDraft[] } | null): RowDraft[] {
  const kept = new Map<string, RowDraft>();
  before?.found.forEach((f, i) => f.uid && before.drafts[i] && kept.set(f.uid, before.drafts[i]));
  const names = defaultNames(found);
  return found.map(
    (f, i) => kept.get(f.uid) ?? { include: true, name: names[i], role: null, templateId: "", address: f.start ? String(f.start) : "", keep: [] },
  );
}

/** The channels a row takes: its template's, else those the fixture reports in its personality. */
export function rowChannels(f: Discovered, t: Template | null): number {
  return Math.max(1, t ? t.channels : f.footprint);
}

/** What the added entry's channels will not match: a template of another size, or a custom fixture's one channel. */
export function channelsNote(f: Discovered, t: Template | null): string {
  if (t) {
    return f.footprint > 0 && t.channels !== f.footprint
      ? `The template takes ${t.channels} channels; the fixture reports ${f.footprint} in its current personality.`
      : "";
  }
  return f.footprint > 1 ? `A custom fixture starts with one dimmer channel: choose a template, or describe its ${f.footprint} channels in the Fixtures tab after adding.` : "";
}

export function rowRole(d: RowDraft, t: Template | null): string {
  return d.role ?? t?.defaultRole ?? "ambient";
}

export interface Slot {
  universe: number;
  address: number;
  channels: number;
}

/** Where a row would sit; null while its typed address does not fit the universe. */
export function rowSlot(f: Discovered, d: RowDraft, t: Template | null): Slot | null {
  const channels = rowChannels(f, t);
  const address = typedWhole(d.address, 1, DMX_SLOTS - channels + 1);
  return address === null ? null : { universe: f.universe, address, channels };
}

function meet(a: Slot, b: Slot): boolean {
  return a.universe === b.universe && a.address < b.address + b.channels && b.address < a.address + a.channels;
}

/**
 * The configured fixtures a row's slots share. The rig as read last is the truth (the fixtures at
 * a row's current address, under their current indexes); the candidates the discovery named stand
 * in only until it has been read.
 */
export function overlapsOf(slot: Slot | null, candidates: Candidate[], rig: RigFixture[] | null): Candidate[] {
  if (!slot) return [];
  const pool = rig
    ? rig.map((f) => ({ index: f.index, name: f.name || `Fixture #${f.index + 1}`, universe: f.universe, address: f.address, channels: Math.max(1, f.channels) }))
    : candidates;
  return pool.filter((c) => meet(slot, c)).sort((a, b) => a.index - b.index);
}

/** "will replace: Wash 1 (U0 · 1–8)", or that it stays when the user keeps it. */
export function overlapText(c: Candidate, replaced: boolean): string {
  return `${replaced ? "will replace" : "kept, overlapping"}: ${c.name} (${slotsText(c.universe, c.address, c.channels)})`;
}

/** For each row, the other rows it shares channels with (excluded rows and rows without a slot meet none). */
export function clashes(slots: (Slot | null)[]): number[][] {
  return slots.map((a, i) => (a ? slots.flatMap((b, j) => (j !== i && b && meet(a, b) ? [j] : [])) : []));
}

/** What a review row shows besides what the user typed. */
export interface RowView {
  template: Template | null;
  channels: number;
  role: string;
  /** The configured fixtures it would overlap (none while left out), and whether each is replaced. */
  overlaps: { candidate: Candidate; replaced: boolean; text: string }[];
  /** The names of the other included rows it shares channels with. */
  clash: string[];
  note: string;
}

export function reviewRows(found: Discovered[], drafts: RowDraft[], templates: Map<string, Template>, rig: RigFixture[] | null): RowView[] {
  const picked = drafts.map((d) => (d.templateId ? (templates.get(d.templateId) ?? null) : null));
  const slots = found.map((f, i) => (drafts[i].include ? rowSlot(f, drafts[i], picked[i]) : null));
  const meets = clashes(slots);
  return found.map((f, i) => {
    const d = drafts[i];
    const t = picked[i];
    return {
      template: t,
      channels: rowChannels(f, t),
      role: rowRole(d, t),
      overlaps: overlapsOf(slots[i], f.candidates, rig).map((candidate) => {
        const replaced = !d.keep.includes(candidate.index);
        return { candidate, replaced, text: overlapText(candidate, replaced) };
      }),
      clash: meets[i].map((j) => drafts[j].name.trim() || found[j].uid),
      note: channelsNote(f, t),
    };
  });
}

/** A free block asked for on one universe: the rows take it in turn, each at its offset. */
export interface AddressNeed {
  universe: number;
  channels: number;
  rows: { row: number; offset: number }[];
}

/**
 * The rows whose fixture reported no start address, grouped by universe: each group asks the
 * server for one free block, so that they do not all get the same first free address.
 */
export function addressNeeds(found: Discovered[], drafts: RowDraft[]): AddressNeed[] {
  const byUniverse = new Map<number, AddressNeed>();
  found.forEach((f, row) => {
    if (f.start || drafts[row]?.address.trim()) return;
    const need = byUniverse.get(f.universe) ?? { universe: f.universe, channels: 0, rows: [] };
    need.rows.push({ row, offset: need.channels });
    need.channels += rowChannels(f, null);
    byUniverse.set(f.universe, need);
  });
  return [...byUniverse.values()];
}

export interface AddPlan {
  body: { fixtures: Record<string, unknown>[]; replace_indices: number[] };
  /** The configured fixtures the add removes, for the confirmation and a last check. */
  replacing: Candidate[];
}

/**
 * The add request for the included rows, or the first thing wrong with them, said for the user.
 * Every included row's overlaps that it does not keep are replaced. Names must differ from each
 * other and from the fixtures that stay, as the show files live output by name.
 */
export function planAdd(found: Discovered[], drafts: RowDraft[], templates: Map<string, Template>, rig: RigFixture[] | null): AddPlan | { error: string } {
  const fixtures: Record<string, unknown>[] = [];
  const replacing = new Map<number, Candidate>();
  const names = new Map<string, string>();
  for (const [i, f] of found.entries()) {
    const d = drafts[i];
    if (!d?.include) continue;
    const label = f.uid ? `RDM ${f.uid}` : `Fixture ${i + 1}`;
    const name = d.name.trim();
    if (!name) return { error: `${label}: give it a name.` };
    const key = snapshotKey(name);
    if (names.has(key)) return { error: `“${names.get(key)}” and “${name}” would share one name in the show; give each its own.` };
    names.set(key, name);
    const t = d.templateId ? (templates.get(d.templateId) ?? null) : null;
    if (d.templateId && !t) return { error: `${label}: the template “${d.templateId}” is not in the catalog.` };
    const role = rowRole(d, t);
    if (!isRole(role)) return { error: `${label}: pick a role.` };
    const channels = rowChannels(f, t);
    const last = DMX_SLOTS - channels + 1;
    const slot = rowSlot(f, d, t);
    if (!slot) return { error: `${label}: the start address must be 1–${last} for ${channels} ${channels === 1 ? "channel" : "channels"}.` };
    for (const c of overlapsOf(slot, f.candidates, rig)) if (!d.keep.includes(c.index)) replacing.set(c.index, c);
    fixtures.push({ template_id: d.templateId, name, universe: f.universe, address: slot.address, role, uid: f.uid, source_node_ip: f.sourceNodeIp });
  }
  if (!fixtures.length) return { error: "Tick at least one fixture to add." };
  const stays = (rig ?? []).find((f) => !replacing.has(f.index) && names.has(snapshotKey(f.name)));
  if (stays) return { error: `“${names.get(snapshotKey(stays.name))}” is the name of a fixture in the rig already (“${stays.name}”); give it its own.` };
  const replaced = [...replacing.values()].sort((a, b) => a.index - b.index);
  return { body: { fixtures, replace_indices: replaced.map((c) => c.index) }, replacing: replaced };
}

/** Whether the fixtures an add would replace are still where the review saw them. */
export function replacementsHold(replacing: Candidate[], rig: RigFixture[]): boolean {
  return replacing.every((c) => {
    const f = rig[c.index];
    return !!f && (f.name || `Fixture #${c.index + 1}`) === c.name && f.universe === c.universe && f.address === c.address;
  });
}

/** The line for an add: how many were added and replaced, and whether the show runs them yet. */
export function addOutcome(r: ApiResult): Outcome {
  const added = wholeOf(r.data.added) ?? 0;
  const replaced = wholeOf(r.data.replaced) ?? 0;
  const done = `Added ${added} ${added === 1 ? "fixture" : "fixtures"}${replaced > 0 ? `, replaced ${replaced}` : ""}.`;
  const o = changeReport(r, done, "Not added");
  if (o.level === "ok" && r.data.restart_required === true) return { text: `${done} Restart Beatforge to use them.`, level: "warn" };
  return o;
}

// ---------------------------------------------------------------------------------------------
// Re-patching

/** The re-patch body for a typed address, or why it cannot be sent. */
export function repatchBody(f: RigFixture, typed: string): { body: { fixture_index: number; address: number } } | { error: string } {
  const channels = Math.max(1, f.channels);
  const last = DMX_SLOTS - channels + 1;
  const address = typedWhole(typed, 1, last);
  if (address === null) {
    return { error: channels > 1 ? `The new address must be 1–${last}: “${f.name}” takes ${channels} channels.` : `The new address must be 1–${last}.` };
  }
  return { body: { fixture_index: f.index, address } };
}

/** The line for a re-patch to `address`: where the fixture answers now, or the server's reason. */
export function repatchOutcome(r: ApiResult, f: RigFixture, address: number): Outcome {
  const moved = isObject(r.data.fixture) ? readFixture(r.data.fixture, f.index) : { ...f, address };
  return changeReport(r, `“${moved.name || f.name}” now starts at ${slotsText(moved.universe, moved.address, moved.channels || f.channels)}.`, "Not re-patched");
}
