import { get, type ApiResult } from "./api";
import { isObject, list, text } from "./coerce";
import type { Outcome } from "./ui";

// The rig as config.yaml lists it and the fixture catalog, read from the fixture routes into what
// the Fixtures tab draws and edits, and the bodies its changes send back.

export const DMX_SLOTS = 512;
/** The highest universe number a fixture may name (sACN's range; Art-Net's is within it). */
export const MAX_UNIVERSE = 63999;

export const ROLES = ["ambient", "bass_mover", "high_accent", "mid_wash"] as const;
export type Role = (typeof ROLES)[number];

const ROLE_LABELS: Record<Role, string> = {
  ambient: "Ambient",
  bass_mover: "Bass mover",
  high_accent: "High accent",
  mid_wash: "Mid wash",
};

export function isRole(v: unknown): v is Role {
  return typeof v === "string" && (ROLES as readonly string[]).includes(v);
}

/** A role's name for people; a role the server does not know is shown as written. */
export function roleLabel(role: string): string {
  return isRole(role) ? ROLE_LABELS[role] : role || "no role";
}

/** A whole number as the server reads one (a number or decimal text); null for anything else. */
export function wholeOf(v: unknown): number | null {
  if (typeof v === "number") return Number.isFinite(v) ? Math.trunc(v) : null;
  if (typeof v === "string" && /^\s*[+-]?\d{1,15}\s*$/.test(v)) return parseInt(v, 10);
  return null;
}

/** A typed whole number within lo..hi, or null. */
export function typedWhole(typed: string, lo: number, hi: number): number | null {
  const t = typed.trim();
  if (!/^\d{1,15}$/.test(t)) return null;
  const n = parseInt(t, 10);
  return n >= lo && n <= hi ? n : null;
}

// ---------------------------------------------------------------------------------------------
// The catalog

export interface Template {
  id: string;
  name: string;
  manufacturer: string;
  channels: number;
  category: string;
  defaultRole: Role;
  /** Maker, model and id in lower case, for the search. */
  search: string;
}

export function readTemplate(v: unknown): Template | null {
  if (!isObject(v)) return null;
  const id = text(v.id, 300);
  if (!id) return null;
  const name = text(v.name, 300) || id;
  const manufacturer = text(v.manufacturer, 300);
  return {
    id,
    name,
    manufacturer,
    channels: Math.max(0, wholeOf(v.channels) ?? 0),
    category: text(v.category, 100),
    defaultRole: isRole(v.default_role) ? v.default_role : "ambient",
    search: `${manufacturer} ${name} ${id}`.toLowerCase(),
  };
}

export function readTemplates(v: unknown): Template[] {
  const d = isObject(v) ? v : {};
  return list(d.templates)
    .map(readTemplate)
    .filter((t): t is Template => t !== null);
}

/** The categories the catalog uses, sorted, each once. */
export function categoriesOf(templates: Template[]): string[] {
  return [...new Set(templates.map((t) => t.category).filter(Boolean))].sort();
}

export interface CatalogMatch {
  shown: Template[];
  total: number;
}

/**
 * The templates whose maker, model or id hold every word of `query` (any case) and whose category
 * is `category` ("" for any); at most `limit` of them are shown, in catalog order.
 */
export function filterTemplates(templates: Template[], query: string, category: string, limit: number): CatalogMatch {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const shown: Template[] = [];
  let total = 0;
  for (const t of templates) {
    if (category && t.category !== category) continue;
    if (!words.every((w) => t.search.includes(w))) continue;
    total++;
    if (shown.length < limit) shown.push(t);
  }
  return { shown, total };
}

/** "Acme · Acme PAR" — maker and model, or only the model. */
export function templateTitle(t: Pick<Template, "manufacturer" | "name">): string {
  return t.manufacturer ? `${t.manufacturer} · ${t.name}` : t.name;
}

/** The answer to a catalog refresh: the line to show and the fresh listing (null when there is none). */
export function refreshOutcome(r: ApiResult): { outcome: Outcome; templates: Template[] | null } {
  if (!r.ok || r.data.ok !== true) {
    return { outcome: { text: `Catalog not refreshed: ${text(r.data.error, 500) || r.error || "the server gave no reason."}`, level: "error" }, templates: null };
  }
  const templates = Array.isArray(r.data.templates) ? readTemplates(r.data) : null;
  if (r.data.up_to_date === true) return { outcome: { text: "Catalog is up to date", level: "ok" }, templates };
  const count = wholeOf(r.data.fixture_count) ?? templates?.length ?? 0;
  return { outcome: { text: `Catalog updated: ${count} ${count === 1 ? "fixture" : "fixtures"}`, level: "ok" }, templates };
}

// ---------------------------------------------------------------------------------------------
// Channel maps

/** One channel of a channel map as the editor holds it: the typed texts, and what it does not edit. */
export interface ChannelDraft {
  number: string;
  type: string;
  lo: string;
  hi: string;
  def: string;
  invert: boolean;
  /** "" for none, a whole number for a count of equal slots, else one "value = label" a line. */
  positions: string;
  /** The channel's other settings (step, threshold, open, …), written back as they came. */
  rest: Record<string, unknown>;
}

const EDITED_KEYS = new Set(["type", "range", "default", "invert", "positions"]);
const FLAG_OFF = new Set(["", "false", "no", "off", "0"]);

function flag(v: unknown): boolean {
  if (typeof v === "string") return !FLAG_OFF.has(v.trim().toLowerCase());
  return v === true || (typeof v === "number" && v !== 0);
}

function positionsText(v: unknown): string {
  if (typeof v === "number" && Number.isFinite(v)) return String(Math.trunc(v));
  if (!isObject(v)) return "";
  return Object.entries(v)
    .map(([k, label]): [number, string] => [wholeOf(k) ?? NaN, typeof label === "number" ? String(label) : text(label, 200)])
    .filter(([k]) => !Number.isNaN(k))
    .sort((a, b) => a[0] - b[0])
    .map(([k, label]) => `${k} = ${label}`)
    .join("\n");
}

function channelDraft(number: string, v: unknown): ChannelDraft {
  if (typeof v === "string") return { number, type: v, lo: "0", hi: "255", def: "0", invert: false, positions: "", rest: {} };
  const c = isObject(v) ? v : {};
  const range = Array.isArray(c.range) && c.range.length >= 2 ? [wholeOf(c.range[0]), wholeOf(c.range[1])] : [null, null];
  const rest: Record<string, unknown> = {};
  for (const [k, val] of Object.entries(c)) if (!EDITED_KEYS.has(k)) rest[k] = val;
  return {
    number,
    type: text(c.type, 100) || "unused",
    lo: String(range[0] ?? 0),
    hi: String(range[1] ?? 255),
    def: String(wholeOf(c.default) ?? 0),
    invert: flag(c.invert),
    positions: positionsText(c.positions),
    rest,
  };
}

/** A channel map (short or long form) as editor rows, in channel order. */
export function readChannelMap(v: unknown): ChannelDraft[] {
  if (!isObject(v)) return [];
  return Object.entries(v)
    .map(([k, val]) => channelDraft(String(wholeOf(k) ?? k), val))
    .sort((a, b) => (wholeOf(a.number) ?? Infinity) - (wholeOf(b.number) ?? Infinity));
}

/** A new channel after the highest one, doing nothing until given a type. */
export function nextChannel(drafts: ChannelDraft[]): ChannelDraft {
  const highest = drafts.reduce((m, d) => Math.max(m, wholeOf(d.number) ?? 0), 0);
  return channelDraft(String(Math.min(DMX_SLOTS, highest + 1)), "unused");
}

/** Wheel-like channels have positions; the editor offers the field for them (and wherever some are set). */
export function takesPositions(d: ChannelDraft): boolean {
  return d.positions.trim() !== "" || /wheel|effect|led_select|prism/.test(d.type);
}

const POSITION_LINE = /^(\d{1,3})\s*[=:]\s*(.*)$/;

function parsePositions(typed: string, channel: number): { value?: unknown; error?: string } {
  const t = typed.trim();
  if (!t) return {};
  if (/^\d+$/.test(t)) {
    const n = typedWhole(t, 1, 256);
    return n === null ? { error: `Channel ${channel}: a count of positions must be 1–256.` } : { value: n };
  }
  const out: Record<string, string> = {};
  for (const line of t.split("\n").map((l) => l.trim()).filter(Boolean)) {
    const m = POSITION_LINE.exec(line);
    const value = m ? typedWhole(m[1], 0, 255) : null;
    if (!m || value === null) return { error: `Channel ${channel}: the position “${line}” is not “value = label” with a value 0–255.` };
    out[String(value)] = m[2].trim();
  }
  return { value: out };
}

/**
 * The channel map the rows describe, long form, keyed "1", "2", …; or the first thing wrong with
 * them, said for the user.
 */
export function buildChannelMap(drafts: ChannelDraft[]): { map: Record<string, unknown> } | { error: string } {
  if (!drafts.length) return { error: "A fixture needs at least one channel." };
  const map: Record<string, unknown> = {};
  for (const d of drafts) {
    const n = typedWhole(d.number, 1, DMX_SLOTS);
    if (n === null) return { error: `“${d.number}” is not a channel number 1–${DMX_SLOTS}.` };
    if (String(n) in map) return { error: `Channel ${n} is listed twice.` };
    if (!d.type.trim()) return { error: `Channel ${n} has no type.` };
    const values: number[] = [];
    for (const [what, typed] of [["low end", d.lo], ["high end", d.hi], ["default", d.def]]) {
      const v = typedWhole(typed, 0, 255);
      if (v === null) return { error: `Channel ${n}: the ${what} must be a whole number 0–255.` };
      values.push(v);
    }
    const [lo, hi, def] = values;
    const positions = parsePositions(d.positions, n);
    if (positions.error) return { error: positions.error };
    const entry: Record<string, unknown> = { ...d.rest, type: d.type.trim(), range: [lo, hi], default: def };
    if (positions.value !== undefined) entry.positions = positions.value;
    if (d.invert) entry.invert = true;
    map[String(n)] = entry;
  }
  const ordered: Record<string, unknown> = {};
  for (const k of Object.keys(map).sort((a, b) => Number(a) - Number(b))) ordered[k] = map[k];
  return { map: ordered };
}

export interface ChannelType {
  type: string;
  /** What the channel does, for the editor's hint; empty for some. */
  description: string;
}

export function readChannelTypes(v: unknown): ChannelType[] {
  const d = isObject(v) ? v : {};
  return list(d.types)
    .filter(isObject)
    .map((t) => ({ type: text(t.type, 100), description: text(t.description, 300) }))
    .filter((t) => t.type !== "");
}

/** The slots a channel map takes: its highest channel number. */
export function footprint(map: Record<string, unknown>): number {
  return Object.keys(map).reduce((m, k) => Math.max(m, wholeOf(k) ?? 0), 0);
}

// ---------------------------------------------------------------------------------------------
// The rig

export interface RigFixture {
  /** Its place in config.yaml's list, which the routes address it by. */
  index: number;
  name: string;
  address: number;
  universe: number;
  role: string;
  manufacturer: string;
  channels: number;
  category: string;
  stampedFrom: string;
  rdmUid: string;
  /** The channel map as it is in the file. */
  channelMap: unknown;
}

export function readFixture(v: unknown, index: number): RigFixture {
  const f = isObject(v) ? v : {};
  const map = isObject(f.channel_map) ? f.channel_map : {};
  const declared = wholeOf(f.channels) ?? 0;
  return {
    index,
    name: typeof f.name === "number" ? String(f.name) : text(f.name, 300),
    address: wholeOf(f.address) ?? 1,
    universe: wholeOf(f.universe) ?? 0,
    role: text(f.role, 60),
    manufacturer: text(f.manufacturer, 300),
    channels: declared > 0 ? declared : footprint(map),
    category: text(f.category, 100),
    stampedFrom: text(f.stamped_from, 300),
    rdmUid: text(f.rdm_uid, 100),
    channelMap: map,
  };
}

export function readFixtures(v: unknown): RigFixture[] {
  return list(v).map(readFixture);
}

/** "U0 · 1–8": the universe and the slots a fixture takes. */
export function slotsText(universe: number, address: number, channels: number): string {
  const last = address + Math.max(1, channels) - 1;
  return `U${universe} · ${last > address ? `${address}–${last}` : address}`;
}

/** The key the live snapshot files a fixture under: its name in ASCII lower case, spaces as "_". */
export function snapshotKey(name: string): string {
  return name.replace(/[A-Z]/g, (c) => c.toLowerCase()).replace(/ /g, "_");
}

/** Whether two readings of the list name the same fixture at the same place. */
export function sameFixture(a: RigFixture, b: RigFixture): boolean {
  return a.index === b.index && a.name === b.name && a.universe === b.universe && a.address === b.address;
}

/** The name each copy gets, as the server names them: "{n}" takes the copy number, else " n" follows when there are several. */
export function copyName(base: string, n: number, count: number): string {
  if (base.includes("{n}")) return base.split("{n}").join(String(n));
  return count > 1 ? `${base} ${n}` : base;
}

/** The names a block of copies will get: all of them for a few, else the first two and the last. */
export function namePreview(base: string, count: number): string {
  const n = Math.max(1, count);
  if (n <= 4) return Array.from({ length: n }, (_, i) => copyName(base, i + 1, n)).join(", ");
  return `${copyName(base, 1, n)}, ${copyName(base, 2, n)}, …, ${copyName(base, n, n)}`;
}

export interface FixtureDraft {
  name: string;
  universe: string;
  address: string;
  role: string;
}

export function fixtureDraft(f: RigFixture): FixtureDraft {
  return { name: f.name, universe: String(f.universe), address: String(f.address), role: f.role };
}

/** The fields that differ from the fixture, as the PUT body; or what is wrong with the typed values. */
export function editBody(f: RigFixture, d: FixtureDraft): { body: Record<string, unknown> } | { error: string } {
  const name = d.name.trim();
  if (!name) return { error: "The fixture needs a name." };
  const universe = typedWhole(d.universe, 0, MAX_UNIVERSE);
  if (universe === null) return { error: `The universe must be a whole number 0–${MAX_UNIVERSE}.` };
  const lastStart = DMX_SLOTS - Math.max(1, f.channels) + 1;
  const address = typedWhole(d.address, 1, lastStart);
  if (address === null) return { error: `The start address must be 1–${lastStart}: the fixture takes ${f.channels} channels of 512.` };
  if (!isRole(d.role)) return { error: "Pick a role." };
  const body: Record<string, unknown> = {};
  if (name !== f.name) body.name = name;
  if (universe !== f.universe) body.universe = universe;
  if (address !== f.address) body.address = address;
  if (d.role !== f.role) body.role = d.role;
  return { body };
}

// ---------------------------------------------------------------------------------------------
// Answers to changes

export interface ReloadError {
  stage: string;
  message: string;
  index: number | null;
  name: string;
  field: string;
}

export interface Reload {
  ok: boolean;
  live: boolean;
  errors: ReloadError[];
  unpaused: boolean;
}

export function readReload(v: unknown): Reload | null {
  if (!isObject(v)) return null;
  return {
    ok: v.ok === true,
    live: v.live === true,
    errors: list(v.errors)
      .slice(0, 100)
      .filter(isObject)
      .map((e) => ({
        stage: text(e.stage, 40),
        message: text(e.message, 1000),
        index: wholeOf(e.index),
        name: text(e.name, 300),
        field: text(e.field, 100),
      })),
    unpaused: v.unpaused === true,
  };
}

/** Where a reload error points: "#2 Wash 2 · address", or "" when it names no fixture. */
export function errorPlace(e: ReloadError): string {
  const who = [e.index !== null ? `#${e.index + 1}` : "", e.name].filter(Boolean).join(" ");
  return [who, e.field].filter(Boolean).join(" · ");
}

/** The list and the reload state in the answer to a change (or to the list itself). */
export interface RigAnswer {
  fixtures: RigFixture[];
  restartPending: boolean;
  /** Absent from a plain listing; null when the server could not reload. */
  reload: Reload | null | undefined;
}

export function readRigAnswer(d: Record<string, unknown>): RigAnswer {
  return {
    fixtures: readFixtures(d.fixtures),
    restartPending: d.restart_pending === true,
    reload: "reload" in d ? readReload(d.reload) : undefined,
  };
}

/**
 * The line for a change: what was done, or why it was refused. A change the file took but the
 * running show did not (its reload failed, or the server has none) says so.
 */
export function changeReport(r: ApiResult, done: string, failed: string): Outcome {
  if (!r.ok) return { text: `${failed}: ${r.error}`, level: "error" };
  const reload = readReload(r.data.reload);
  if (!reload) return { text: `${done} Saved to config.yaml; restart Beatforge to use it.`, level: "warn" };
  if (!reload.ok) return { text: `${done} Saved to config.yaml, but the running show did not take it.`, level: "warn" };
  return { text: done, level: "ok" };
}

export interface Suggestion {
  address: number | null;
  full: boolean;
  error: string;
}

/** The answer to suggest-address: the free start, "universe full" with its reason, or an error. */
export function readSuggestion(r: ApiResult): Suggestion {
  if (r.ok) {
    const address = wholeOf(r.data.address);
    return address !== null ? { address, full: false, error: "" } : { address: null, full: false, error: "The server suggested no address." };
  }
  return { address: null, full: r.data.universe_full === true, error: r.error };
}

/** The first free start on `universe` for `count` copies of a fixture of `channels` channels. */
export async function askSuggestion(channels: number, universe: number, count = 1): Promise<Suggestion> {
  return readSuggestion(await get(`/api/fixtures/suggest-address?channels=${channels}&universe=${universe}&count=${count}`));
}
