import type { ApiResult } from "./api";
import { bool, clamp, isObject, list, num, records, text, unit } from "./coerce";
import { percent } from "./format";
import type { MidiAction } from "./midi";
import { typedWhole, wholeOf } from "./rig";
import type { Outcome } from "./ui";

// Beat sync as the snapshot and the sync routes give it, read into what the Sync tab draws; the
// metronome's motion between two snapshots; the beat tracker's grid against the kicks heard; the
// output delay slider; the OSC remote's addresses; the settings form and the body its Save sends.

/** Whose beats lead the show now: "audio" is the beat tracker's grid, "onsets" the analysis's own bass beats. */
export type Source = "os2l" | "tap" | "audio" | "onsets";
/** Whose beats may lead, as config.yaml holds it. */
export type SourceSetting = "auto" | "os2l" | "audio" | "onsets";

const SOURCES: Source[] = ["os2l", "tap", "audio", "onsets"];
const SOURCE_SETTINGS: SourceSetting[] = ["auto", "os2l", "audio", "onsets"];

export const SOURCE_LABELS: Record<Source, string> = {
  os2l: "DJ software (OS2L)",
  tap: "Taps",
  audio: "Audio beat grid",
  onsets: "Bass onsets",
};

export const SOURCE_CHOICES: { id: SourceSetting; label: string; detail: string }[] = [
  {
    id: "auto",
    label: "Automatic",
    detail: "The DJ software's beats while they arrive, else your taps while they come, else the beat grid found in the music once it is locked, else the bass onsets.",
  },
  { id: "os2l", label: "DJ software", detail: "The DJ software's beats; the bass onsets while none arrive. Taps are not used." },
  {
    id: "audio",
    label: "Audio beat grid",
    detail: "Always the beat grid found in the music (the bass onsets until it locks); the DJ software's beats and taps only show here.",
  },
  { id: "onsets", label: "Bass onsets", detail: "The analysis's own bass beats, as before the beat tracker: lights pulse when the bass jumps." },
];

/**
 * Who leads, in words. Without a beat tracker (a server from before it, or sync not running) the
 * "audio" beats are the bass onsets: there is no grid to follow.
 */
export function sourceLabel(source: Source, tracker: Tracker | null): string {
  return SOURCE_LABELS[source === "audio" && !tracker ? "onsets" : source];
}

export function choiceLabel(id: SourceSetting): string {
  return SOURCE_CHOICES.find((c) => c.id === id)?.label ?? id;
}

export const DEFAULT_PORT = 9996;
export const DEFAULT_OSC_PORT = 8000;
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

/** One listener's part of the settings (OSC has nothing else). */
export interface ListenerSettings {
  enabled: boolean;
  port: number;
  listenLan: boolean;
}

export interface SyncSettings {
  beatSource: SourceSetting;
  os2lEnabled: boolean;
  port: number;
  listenLan: boolean;
  /** By id, lowest first. */
  commands: Command[];
  /** null from a server without the OSC remote: the form leaves it out. */
  osc: ListenerSettings | null;
  /** show.output_delay_ms; null from a server without the output delay. */
  outputDelayMs: number | null;
}

export interface Os2lClient {
  address: string;
  /** Unix seconds; 0 when not known. */
  connectedAt: number;
  messages: number;
}

/** What the OS2L and the OSC servers both tell about their socket. */
export interface Listener {
  enabled: boolean;
  listening: boolean;
  /** "" when none. */
  error: string;
  lan: boolean;
  /** "" while not listening. */
  address: string;
}

export interface Os2lServer extends Listener {
  messages: number;
  clients: Os2lClient[];
}

export interface OscServer extends Listener {
  packets: number;
  /** Messages to an address that is not ours. */
  unknown: number;
  /** Messages to our addresses with arguments of the wrong type. */
  ignored: number;
  /** "" before the first message. */
  lastAddress: string;
}

export type DnssdState = "off" | "local_only" | "registering" | "registered" | "no_daemon" | "failed";

/** The OS2L service's announcement over DNS-SD, for DJ software that finds servers by itself. */
export interface Dnssd {
  state: DnssdState;
  message: string;
  /** The service name; "" when none. */
  name: string;
}

/** The output delay as it runs; milliseconds. */
export interface OutputDelay {
  /** The setting. */
  delayMs: number;
  /** In effect now: the delay, or the advance while a beat clock is locked; 0 for an advance without one. */
  appliedMs: number;
  /** Measured from a frame's making to its sending. */
  latencyMs: number;
  /** How early beats are fired to make up for it. */
  leadMs: number;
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
  /** null when not running, or from a server without the OSC remote; so are dnssd and output. */
  osc: OscServer | null;
  dnssd: Dnssd | null;
  output: OutputDelay | null;
  /** null from a server without the beat tracker, or while sync is not running. */
  tracker: Tracker | null;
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

function portOr(v: unknown, fallback: number): number {
  const port = wholeOf(v);
  return port !== null && port >= 1 && port <= 65535 ? port : fallback;
}

export const DELAY_MIN_MS = -100;
export const DELAY_MAX_MS = 1000;
export const DELAY_STEP_MS = 5;

/** A delay in milliseconds within the server's range; null when it is not a number. */
function delayOf(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? clamp(v, DELAY_MIN_MS, DELAY_MAX_MS) : null;
}

export function readSettings(v: unknown): SyncSettings | null {
  if (!isObject(v)) return null;
  const os2l = isObject(v.os2l) ? v.os2l : {};
  return {
    beatSource: SOURCE_SETTINGS.includes(v.beat_source as SourceSetting) ? (v.beat_source as SourceSetting) : "auto",
    os2lEnabled: os2l.enabled !== false,
    port: portOr(os2l.port, DEFAULT_PORT),
    listenLan: bool(os2l.listen_lan),
    commands: readCommands(os2l.commands),
    // The remote drives the show: off unless the file says otherwise.
    osc: isObject(v.osc) ? { enabled: bool(v.osc.enabled), port: portOr(v.osc.port, DEFAULT_OSC_PORT), listenLan: bool(v.osc.listen_lan) } : null,
    outputDelayMs: delayOf(v.output_delay_ms),
  };
}

function readListener(v: Record<string, unknown>): Listener {
  return {
    enabled: bool(v.enabled),
    listening: bool(v.listening),
    error: text(v.error, 500).trim(),
    lan: bool(v.lan),
    address: text(v.address, 100).trim(),
  };
}

function readServer(v: unknown): Os2lServer | null {
  if (!isObject(v)) return null;
  return {
    ...readListener(v),
    messages: count(v.messages),
    clients: records(v.clients, MAX_CLIENTS).map((c) => ({
      address: text(c.address, 100).trim(),
      connectedAt: Math.max(0, num(c.connected_at)),
      messages: count(c.messages),
    })),
  };
}

function readOsc(v: unknown): OscServer | null {
  if (!isObject(v)) return null;
  return {
    ...readListener(v),
    packets: count(v.packets),
    unknown: count(v.unknown),
    ignored: count(v.ignored),
    // Whatever a sender put there: shown as text, cut short.
    lastAddress: text(v.last_address, 200).trim(),
  };
}

/** How each announcement state shows: the badge's words, its colour, and a line should the server send none. */
export const DNSSD_STATES: Record<DnssdState, { label: string; tone: "off" | "busy" | "up" | "warn" | "down"; fallback: string }> = {
  off: { label: "Not announced", tone: "off", fallback: "Not announced: the OS2L server is off." },
  local_only: { label: "Not announced", tone: "off", fallback: "Not announced: the OS2L server listens on this machine only." },
  registering: { label: "Announcing…", tone: "busy", fallback: "Announcing the OS2L server on the network…" },
  registered: { label: "Announced", tone: "up", fallback: "Announced on the network: DJ software finds it by itself." },
  no_daemon: { label: "No Avahi daemon", tone: "warn", fallback: "No Avahi daemon: DJ software connects by address." },
  failed: { label: "Announcement failed", tone: "down", fallback: "The announcement failed: DJ software connects by address." },
};

/** null for a state this page does not know: it would only guess what it means. */
function readDnssd(v: unknown): Dnssd | null {
  if (!isObject(v) || !(Object.keys(DNSSD_STATES) as unknown[]).includes(v.state)) return null;
  const state = v.state as DnssdState;
  return { state, message: text(v.message, 500).trim() || DNSSD_STATES[state].fallback, name: text(v.name, 100).trim() };
}

function readOutput(v: unknown): OutputDelay | null {
  if (!isObject(v)) return null;
  const delayMs = delayOf(v.delay_ms);
  if (delayMs === null) return null;
  return { delayMs, appliedMs: delayOf(v.applied_ms) ?? 0, latencyMs: Math.max(0, num(v.latency_ms)), leadMs: Math.max(0, num(v.lead_ms)) };
}

export function readSyncStatus(raw: unknown): SyncStatus {
  const s = isObject(raw) ? raw : {};
  const dj = isObject(s.os2l_beats) ? s.os2l_beats : {};
  const age = s.last_beat_age;
  return {
    enabled: bool(s.enabled),
    // The onsets lead when no clock does: a source this page does not know claims no grid.
    source: SOURCES.includes(s.source as Source) ? (s.source as Source) : "onsets",
    locked: bool(s.locked),
    bpm: Math.max(0, num(s.bpm)),
    phase: wrap(num(s.phase)),
    lastBeatAge: typeof age === "number" && Number.isFinite(age) && age >= 0 ? age : null,
    djBeats: { locked: bool(dj.locked), bpm: Math.max(0, num(dj.bpm)) },
    os2l: readServer(s.os2l),
    osc: readOsc(s.osc),
    dnssd: readDnssd(s.dnssd),
    output: readOutput(s.output),
    tracker: readTracker(s.tracker),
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
// The beat tracker

export type TrackerState = "searching" | "locked" | "holding" | "lost";

export interface Tracker {
  state: TrackerState;
  /** 0 before it has a tempo. */
  bpm: number;
  /** How sure it is of its grid, 0..1. */
  confidence: number;
  /** Which beat of the 4/4 bar the latest grid beat was, 1..4; 0 while the bar is not known. */
  barBeat: number;
  barConfidence: number;
  /** Where the snapshot's time is between two grid beats, 0..1. */
  phase: number;
  /** Grid beats in ms from the snapshot's time (negative: past), oldest first; the last may be ahead. */
  predictedMs: number[];
  /** Kicks heard in the music, ms from the snapshot's time, oldest first. */
  heardMs: number[];
}

/** What the server sends at most; a longer list keeps its newest entries. */
export const MAX_PREDICTED = 9;
export const MAX_HEARD = 8;
const BEATS_IN_BAR = 4;
/** No music goes this fast: a tempo beyond it is a broken number, shown as none. */
const MAX_TRACKER_BPM = 1000;

/** How each state shows: its word and its colour (state-on green, state-hold amber, state-off grey). */
export const TRACKER_STATES: Record<TrackerState, { label: string; tone: "on" | "hold" | "off" }> = {
  locked: { label: "Locked", tone: "on" },
  holding: { label: "Holding", tone: "hold" },
  searching: { label: "Searching", tone: "off" },
  lost: { label: "Lost", tone: "off" },
};

/** The newest `max` offsets that are numbers, oldest first. */
function offsetsOf(v: unknown, max: number): number[] {
  return list(v)
    .slice(-max)
    .filter((x): x is number => typeof x === "number" && Number.isFinite(x))
    .sort((a, b) => a - b);
}

export function readTracker(v: unknown): Tracker | null {
  if (!isObject(v)) return null;
  const bpm = num(v.bpm);
  const barBeat = num(v.bar_beat);
  return {
    // A state this page does not know claims nothing: it shows grey, as one still looking.
    state: (Object.keys(TRACKER_STATES) as unknown[]).includes(v.state) ? (v.state as TrackerState) : "searching",
    bpm: bpm > 0 && bpm < MAX_TRACKER_BPM ? bpm : 0,
    confidence: unit(v.confidence),
    barBeat: Number.isInteger(barBeat) && barBeat >= 1 && barBeat <= BEATS_IN_BAR ? barBeat : 0,
    barConfidence: unit(v.bar_confidence),
    phase: wrap(num(v.phase)),
    predictedMs: offsetsOf(v.predicted_ms, MAX_PREDICTED),
    heardMs: offsetsOf(v.heard_ms, MAX_HEARD),
  };
}

export function trackerBpmText(bpm: number): string {
  return bpm > 0 ? `${bpmText(bpm)} BPM` : "—";
}

/** The bar dots' words, for a title and screen readers. */
export function barText(t: Tracker): string {
  const sure = `bar confidence ${percent(t.barConfidence)}`;
  return t.barBeat > 0 ? `Beat ${t.barBeat} of ${BEATS_IN_BAR} in the bar (${sure})` : `Bar position not known (${sure})`;
}

/** The grid strip's span in ms from the snapshot's time: the last 4 s, and room for the next beat. */
export const STRIP_FROM_MS = -4000;
export const STRIP_TO_MS = 1000;

/** An offset's place on the strip, in % of its width from the left edge. */
export function stripLeft(ms: number): number {
  return Math.round(((ms - STRIP_FROM_MS) * 10000) / (STRIP_TO_MS - STRIP_FROM_MS)) / 100;
}

export interface StripTick {
  /** % of the strip's width from its left edge. */
  left: number;
  /** After the snapshot's time: a beat still to come. */
  ahead: boolean;
}

/** The ticks for a list of offsets; those outside the strip are dropped. */
export function stripTicks(offsetsMs: number[]): StripTick[] {
  return offsetsMs.filter((ms) => ms >= STRIP_FROM_MS && ms <= STRIP_TO_MS).map((ms) => ({ left: stripLeft(ms), ahead: ms > 0 }));
}

// ---------------------------------------------------------------------------------------------
// The output delay

function onStep(v: number): number {
  // "|| 0": a small negative rounds to -0, which would read "-0".
  return clamp(Math.round(v / DELAY_STEP_MS) * DELAY_STEP_MS || 0, DELAY_MIN_MS, DELAY_MAX_MS);
}

/** The slider's text as a setting: inside the range, on its step; null when it is not a number. */
export function sliderDelay(raw: string): number | null {
  const v = raw.trim() === "" ? NaN : Number(raw);
  return Number.isFinite(v) ? onStep(v) : null;
}

/** The setting the slider starts from: the saved one, else the running one; null when the server has none. */
export function delaySetting(s: SyncStatus | null): number | null {
  return s?.settings?.outputDelayMs ?? s?.output?.delayMs ?? null;
}

function ms(v: number): string {
  // Sub-millisecond latencies on a fast link still say something with a decimal.
  return `${Math.abs(v) < 10 && !Number.isInteger(v) ? v.toFixed(1) : Math.round(v)} ms`;
}

/** The slider's reading: a delay, none, or an advance. */
export function delayText(v: number): string {
  if (v === 0) return "0 ms (none)";
  return v > 0 ? ms(v) : `${ms(v)} (advance)`;
}

/** The delay in effect now; "—" from a server that does not say. */
export function appliedText(output: OutputDelay | null): string {
  return `in effect: ${output ? ms(output.appliedMs) : "—"}`;
}

export function latencyText(output: OutputDelay | null): string {
  return output ? ms(output.latencyMs) : "—";
}

export function leadText(output: OutputDelay | null): string {
  return output ? ms(output.leadMs) : "—";
}

/** Why an advance is not running: only a locked beat clock can be predicted ahead. "" when nothing is wrong. */
export function advanceNote(setting: number, output: OutputDelay | null): string {
  if (setting >= 0 || !output || output.appliedMs !== 0) return "";
  return "No advance now: it needs a locked beat clock (DJ software over OS2L, taps, or the beat grid found in the music) to fire the lights ahead of the beat. Until one locks the lights follow the sound.";
}

/** The PUT body for the slider alone: the server applies it without restarting the listeners. */
export function delayBody(v: number): { output_delay_ms: number } {
  return { output_delay_ms: onStep(v) };
}

/**
 * The value the slider holds once its write was answered, until a push shows it: a push built
 * before the write would put the thumb back for a moment. Given up after a few pushes, when
 * another window changed it meanwhile.
 */
export interface HeldDelay {
  value: number;
  pushes: number;
}

export const HOLD_PUSHES = 3;

/** The held value after one more push carrying `live`; null once the push shows it or enough went by. */
export function afterPush(held: HeldDelay | null, live: number | null): HeldDelay | null {
  if (!held || held.value === live || held.pushes + 1 >= HOLD_PUSHES) return null;
  return { value: held.value, pushes: held.pushes + 1 };
}

/** The line after a delay write: nothing when it runs (the panel shows it), else why not. */
export function delayOutcome(r: ApiResult): Outcome | null {
  const refused = refusal(r);
  if (refused) return refused;
  return r.data.live === true ? null : restartOutcome(r);
}

// ---------------------------------------------------------------------------------------------
// The OSC remote

/** What a tablet can send, as the server understands it. */
export const OSC_ADDRESSES: { address: string; does: string }[] = [
  { address: "/beatforge/blackout", does: "blackout: 1 on, 0 off, no argument toggles" },
  { address: "/beatforge/flash", does: "flash" },
  { address: "/beatforge/play", does: "play" },
  { address: "/beatforge/pause", does: "pause" },
  { address: "/beatforge/stop", does: "stop" },
  { address: "/beatforge/director/toggle", does: "AI director on / off" },
  { address: "/beatforge/fader/<action>", does: "a fader, float 0–1" },
  { address: "/beatforge/tap", does: "a tap of the beat" },
];

export const OSC_BUTTON_NOTE = "Buttons take no argument or a number: under 0.5 is a button let go, and does nothing.";

/** Who can reach a listener: said plainly, since what is open to the LAN can drive the show. */
export function reachText(what: "OS2L" | "OSC", lan: boolean): string {
  if (what === "OS2L") return lan ? "Open to your network (LAN): DJ software on other computers can connect." : "Only this computer can connect.";
  return lan
    ? "Open to your network (LAN): any device on it can send these commands and drive the show, without a password."
    : "Only this computer can send commands; a tablet needs “Open to the network”.";
}

/** Said under the form's "Open to the network" switch while it is on. */
export const LAN_WARNINGS = {
  OS2L: "DJ software on any computer of your network will be able to connect and drive the show.",
  OSC: "Any phone, tablet or computer of your network will be able to send these OSC commands (blackout, play, stop, faders…) and drive the show; OSC has no password.",
};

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

/** A listener's part as edited: the port as typed. */
export interface ListenerForm {
  enabled: boolean;
  port: string;
  listenLan: boolean;
}

export interface SyncForm {
  beatSource: SourceSetting;
  os2lEnabled: boolean;
  port: string;
  listenLan: boolean;
  commands: CommandRow[];
  /** null when the server has no OSC remote. */
  osc: ListenerForm | null;
}

export function formOf(s: SyncSettings): SyncForm {
  return {
    beatSource: s.beatSource,
    os2lEnabled: s.os2lEnabled,
    port: String(s.port),
    listenLan: s.listenLan,
    commands: s.commands.map((c, key) => ({ ...c, key })),
    osc: s.osc && { ...s.osc, port: String(s.osc.port) },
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

type ListenerBody = { enabled: boolean; port: number; listen_lan: boolean };

export type ConfigBody = {
  beat_source: SourceSetting;
  os2l: ListenerBody & { commands: Record<string, string> };
  osc?: ListenerBody;
};

/** A listener's part of the body, or what is wrong with its port. */
function listenerBody(what: string, enabled: boolean, typedPort: string, listenLan: boolean): { part: ListenerBody } | { error: string } {
  const port = typedWhole(typedPort, 1, 65535);
  if (port === null) return { error: `The ${what} port must be a whole number from 1 to 65535.` };
  return { part: { enabled, port, listen_lan: listenLan } };
}

/**
 * The PUT body for the whole form, or what is wrong with it. The commands go as one map: the
 * server replaces the saved one with it. `faderIds` empty (the catalog did not load) leaves the
 * actions to the server's check.
 */
export function configBody(form: SyncForm, faderIds: string[]): { body: ConfigBody } | { error: string } {
  const os2l = listenerBody("OS2L", form.os2lEnabled, form.port, form.listenLan);
  if ("error" in os2l) return os2l;
  const osc = form.osc && listenerBody("OSC", form.osc.enabled, form.osc.port, form.osc.listenLan);
  if (osc && "error" in osc) return osc;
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
  const body: ConfigBody = { beat_source: form.beatSource, os2l: { ...os2l.part, commands } };
  if (osc) body.osc = osc.part;
  return { body };
}

/** A write the server did not take, with its reason; null when it took it. */
function refusal(r: ApiResult): Outcome | null {
  if (r.ok && r.data.ok !== false) return null;
  return { text: `Not saved: ${r.error || text(r.data.error, 500) || "the server refused the settings."}`, level: "error" };
}

/** A write that waits for the next start, with the server's reason. */
function restartOutcome(r: ApiResult): Outcome {
  const reason = text(r.data.error, 500).trim().replace(/\.$/, "");
  return { text: `Saved — restart Beatforge to apply.${reason ? ` ${reason}.` : ""}`, level: "warn" };
}

/** The line after a Save: applied, applied with a server not listening, or left for a restart. */
export function saveOutcome(r: ApiResult): Outcome {
  const refused = refusal(r);
  if (refused) return refused;
  if (r.data.live !== true) return restartOutcome(r);
  const s = readSyncStatus(r.data.sync);
  const servers: [string, Listener | null][] = [["OS2L", s.os2l], ["OSC", s.osc]];
  const down = servers.filter(([, l]) => l?.enabled && l.error).map(([what, l]) => `the ${what} server is not listening: ${l?.error}`);
  if (down.length) return { text: `Saved and applied, but ${down.join("; ")}`, level: "warn" };
  return { text: "Saved and applied.", level: "ok" };
}
