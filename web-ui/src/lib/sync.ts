import type { ApiResult } from "./api";
import { bool, isObject, num, records, text } from "./coerce";
import type { MidiAction } from "./midi";
import { typedWhole, wholeOf } from "./rig";
import type { Outcome } from "./ui";

// Beat sync as the snapshot and the sync routes give it, read into what the Sync tab draws; the
// metronome's motion between two snapshots; the settings form and the body its Save sends.

/** Whose beats lead the show now. */
export type Source = "os2l" | "tap" | "audio";
/** Whose beats may lead, as config.yaml holds it. */
export type SourceSetting = "auto" | "os2l" | "audio";

const SOURCES: Source[] = ["os2l", "tap", "audio"];
const SOURCE_SETTINGS: SourceSetting[] = ["auto", "os2l", "audio"];

export const SOURCE_LABELS: Record<Source, string> = { os2l: "DJ software (OS2L)", tap: "Taps", audio: "Audio" };

export const SOURCE_CHOICES: { id: SourceSetting; label: string; detail: string }[] = [
  { id: "auto", label: "Automatic", detail: "The DJ software's beats while they arrive, else your taps while they come, else the audio's." },
  { id: "os2l", label: "DJ software", detail: "The DJ software's beats; the audio's while none arrive. Taps are not used." },
  { id: "audio", label: "Audio only", detail: "Always the beats heard in the music; the DJ software's beats and taps only show here." },
];

export function choiceLabel(id: SourceSetting): string {
  return SOURCE_CHOICES.find((c) => c.id === id)?.label ?? id;
}

export const DEFAULT_PORT = 9996;
/** The server's limit on clients; the list is cut there whatever a payload says. */
const MAX_CLIENTS = 16;
const MAX_COMMANDS = 256;
/** Highest command id the form takes: DJ software numbers its commands from 1 upwards. */
export const MAX_COMMAND_ID = 999999;
// Action ids are the MIDI catalog's plain identifiers.
const ACTION_ID = /^[A-Za-z0-9_.-]{1,100}$/;

export interface Command {
  id: string;
  action: string;
}

export interface SyncSettings {
  beatSource: SourceSetting;
  os2lEnabled: boolean;
  port: number;
  listenLan: boolean;
  /** By id, lowest first. */
  commands: Command[];
}

export interface Os2lClient {
  address: string;
  /** Unix seconds; 0 when not known. */
  connectedAt: number;
  messages: number;
}

export interface Os2lServer {
  enabled: boolean;
  listening: boolean;
  /** "" when none. */
  error: string;
  lan: boolean;
  /** "" while not listening. */
  address: string;
  messages: number;
  clients: Os2lClient[];
}

export interface SyncStatus {
  /** False when the sync part is not running (--no-sync, or before it started). */
  enabled: boolean;
  source: Source;
  locked: boolean;
  bpm: number;
  /** Where the leading clock is within its beat, 0..1. */
  phase: number;
  /** Seconds since the leading clock's last beat; null before the first. */
  lastBeatAge: number | null;
  /** The DJ software's own clock, which may run while another leads. */
  djBeats: { locked: boolean; bpm: number };
  /** null when the status carries no server part (sync not running). */
  os2l: Os2lServer | null;
  settings: SyncSettings | null;
}

/** Into 0..1 whatever the number; a broken one reads as 0. */
function wrap(x: number): number {
  const r = num(x) % 1;
  return r < 0 ? r + 1 : r;
}

function count(v: unknown): number {
  return Math.max(0, wholeOf(v) ?? 0);
}

/** A command id as typed or keyed, without leading zeros; null when it is not one. */
function commandId(v: string): string | null {
  const n = typedWhole(v, 0, MAX_COMMAND_ID);
  return n === null ? null : String(n);
}

/** The {"<id>": "<fader>"} map, by id; entries the server would never write are dropped. */
export function readCommands(v: unknown): Command[] {
  if (!isObject(v)) return [];
  const out: Command[] = [];
  for (const [key, action] of Object.entries(v).slice(0, MAX_COMMANDS)) {
    const id = commandId(key);
    if (id !== null && typeof action === "string" && ACTION_ID.test(action)) out.push({ id, action });
  }
  return out.sort((a, b) => Number(a.id) - Number(b.id));
}

export function readSettings(v: unknown): SyncSettings | null {
  if (!isObject(v)) return null;
  const os2l = isObject(v.os2l) ? v.os2l : {};
  const port = wholeOf(os2l.port);
  return {
    beatSource: SOURCE_SETTINGS.includes(v.beat_source as SourceSetting) ? (v.beat_source as SourceSetting) : "auto",
    os2lEnabled: os2l.enabled !== false,
    port: port !== null && port >= 1 && port <= 65535 ? port : DEFAULT_PORT,
    listenLan: bool(os2l.listen_lan),
    commands: readCommands(os2l.commands),
  };
}

function readServer(v: unknown): Os2lServer | null {
  if (!isObject(v)) return null;
  return {
    enabled: bool(v.enabled),
    listening: bool(v.listening),
    error: text(v.error, 500).trim(),
    lan: bool(v.lan),
    address: text(v.address, 100).trim(),
    messages: count(v.messages),
    clients: records(v.clients, MAX_CLIENTS).map((c) => ({
      address: text(c.address, 100).trim(),
      connectedAt: Math.max(0, num(c.connected_at)),
      messages: count(c.messages),
    })),
  };
}

export function readSyncStatus(raw: unknown): SyncStatus {
  const s = isObject(raw) ? raw : {};
  const dj = isObject(s.os2l_beats) ? s.os2l_beats : {};
  const age = s.last_beat_age;
  return {
    enabled: bool(s.enabled),
    source: SOURCES.includes(s.source as Source) ? (s.source as Source) : "audio",
    locked: bool(s.locked),
    bpm: Math.max(0, num(s.bpm)),
    phase: wrap(num(s.phase)),
    lastBeatAge: typeof age === "number" && Number.isFinite(age) && age >= 0 ? age : null,
    djBeats: { locked: bool(dj.locked), bpm: Math.max(0, num(dj.bpm)) },
    os2l: readServer(s.os2l),
    settings: readSettings(s.settings),
  };
}

export function bpmText(bpm: number): string {
  return bpm > 0 ? bpm.toFixed(1) : "—";
}

export function lockText(locked: boolean): string {
  return locked ? "Locked" : "Listening for beats";
}

export function lastBeatText(age: number | null): string {
  if (age === null) return "No beat yet";
  return age < 60 ? `Last beat ${age.toFixed(1)} s ago` : `Last beat ${Math.floor(age / 60)} min ago`;
}

// ---------------------------------------------------------------------------------------------
// The metronome

/** A snapshot's leading clock and when the page got it (performance.now() milliseconds). */
export interface BeatMark {
  phase: number;
  bpm: number;
  locked: boolean;
  at: number;
}

/**
 * How far past a snapshot the metronome keeps moving on its own: long enough to bridge a late
 * push, short enough that a stalled link does not show a beat that is not there.
 */
export const MAX_GLIDE_MS = 2000;

/** The phase to draw at `now`: a locked clock moves on at its tempo from the snapshot's phase. */
export function phaseAt(mark: BeatMark, now: number): number {
  if (!mark.locked || !(mark.bpm > 0)) return mark.phase;
  const elapsed = Math.min(Math.max(0, now - mark.at), MAX_GLIDE_MS);
  return wrap(mark.phase + (elapsed * mark.bpm) / 60000);
}

/**
 * Beats the metronome has shown: one more when the phase wrapped since the last frame. A small step
 * back (a snapshot correcting the glide) is not a beat.
 */
export function countBeats(beats: number, before: number, after: number): number {
  return before - after > 0.5 ? beats + 1 : beats;
}

// ---------------------------------------------------------------------------------------------
// The "t" key

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  repeat: boolean;
}

/** What has the keyboard focus, as far as typing goes. */
export interface Focused {
  tagName: string;
  type?: string;
  isContentEditable?: boolean;
}

// Inputs that take no typed text: a "t" pressed on them is a tap.
const KEYLESS_INPUTS = ["checkbox", "radio", "button", "submit", "reset", "range", "color"];

/** Whether keys pressed now go into a field (a select jumps to options by their letters). */
export function typingIn(el: Focused | null): boolean {
  if (!el) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName.toUpperCase();
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  return tag === "INPUT" && !KEYLESS_INPUTS.includes((el.type ?? "text").toLowerCase());
}

/** A tap: "t" alone, not held down, and not typed into a field. */
export function isTapKey(k: KeyPress, focused: Focused | null): boolean {
  return (k.key === "t" || k.key === "T") && !k.ctrlKey && !k.metaKey && !k.altKey && !k.repeat && !typingIn(focused);
}

// ---------------------------------------------------------------------------------------------
// The settings form

export interface CommandRow extends Command {
  /** The row's identity while it is edited; ids may be typed twice or blank meanwhile. */
  key: number;
}

export interface SyncForm {
  beatSource: SourceSetting;
  os2lEnabled: boolean;
  port: string;
  listenLan: boolean;
  commands: CommandRow[];
}

export function formOf(s: SyncSettings): SyncForm {
  return {
    beatSource: s.beatSource,
    os2lEnabled: s.os2lEnabled,
    port: String(s.port),
    listenLan: s.listenLan,
    commands: s.commands.map((c, key) => ({ ...c, key })),
  };
}

/** The faders of the MIDI action catalog: the actions a command's 0-100 % can set. */
export function faders(actions: MidiAction[]): MidiAction[] {
  return actions.filter((a) => a.kind === "continuous");
}

/** The rows with one more: the lowest id from 1 not taken yet, on `action`. */
export function addRow(rows: CommandRow[], action: string): CommandRow[] {
  const taken = new Set(rows.map((r) => commandId(r.id)));
  let id = 1;
  while (taken.has(String(id))) id++;
  const key = rows.reduce((k, r) => Math.max(k, r.key + 1), 0);
  return [...rows, { key, id: String(id), action }];
}

export type ConfigBody = {
  beat_source: SourceSetting;
  os2l: { enabled: boolean; port: number; listen_lan: boolean; commands: Record<string, string> };
};

/**
 * The PUT body for the whole form, or what is wrong with it. The commands go as one map: the
 * server replaces the saved one with it. `faderIds` empty (the catalog did not load) leaves the
 * actions to the server's check.
 */
export function configBody(form: SyncForm, faderIds: string[]): { body: ConfigBody } | { error: string } {
  const port = typedWhole(form.port, 1, 65535);
  if (port === null) return { error: "The OS2L port must be a whole number from 1 to 65535." };
  const commands: Record<string, string> = {};
  for (const row of form.commands) {
    const typed = row.id.trim();
    if (!typed) return { error: "Type a command id in each row, or remove the row." };
    const id = commandId(typed);
    if (id === null) return { error: `Command id “${typed}” must be a whole number from 0 to ${MAX_COMMAND_ID}.` };
    if (id in commands) return { error: `Command ${id} is listed twice.` };
    if (!row.action || (faderIds.length > 0 && !faderIds.includes(row.action))) return { error: `Pick a fader for command ${id}.` };
    commands[id] = row.action;
  }
  return {
    body: {
      beat_source: form.beatSource,
      os2l: { enabled: form.os2lEnabled, port, listen_lan: form.listenLan, commands },
    },
  };
}

/** The line after a Save: applied, applied with the server not listening, or left for a restart. */
export function saveOutcome(r: ApiResult): Outcome {
  if (!r.ok || r.data.ok === false) return { text: `Not saved: ${r.error || text(r.data.error, 500) || "the server refused the settings."}`, level: "error" };
  const reason = text(r.data.error, 500).trim().replace(/\.$/, "");
  if (r.data.live !== true) return { text: `Saved — restart Beatforge to apply.${reason ? ` ${reason}.` : ""}`, level: "warn" };
  const server = readSyncStatus(r.data.sync).os2l;
  if (server?.enabled && server.error) return { text: `Saved and applied, but the OS2L server is not listening: ${server.error}`, level: "warn" };
  return { text: "Saved and applied.", level: "ok" };
}
