import { bool, isObject, list, num, text } from "./coerce";

// Payloads of the MIDI routes (ports, settings, status with mapping and ticker), read into shapes the
// MIDI tab can draw without further checks. Device and port names are untrusted text.

export type MidiKind = "note" | "cc";

export interface Binding {
  kind: MidiKind;
  number: number;
  action: string;
}

export interface MidiMessage {
  kind: MidiKind;
  number: number;
  value: number;
  ts: number;
}

export interface MidiAction {
  id: string;
  label: string;
  kind: string;
  tooltip: string;
}

export interface MidiStatus {
  connected: boolean;
  deviceName: string;
  /** Notes first, then controllers, each by number. */
  mapping: Binding[];
  /** Newest first. */
  recent: MidiMessage[];
  learning: string | null;
  /** In the server's catalog order. */
  actions: MidiAction[];
  listener: boolean;
}

export interface MidiPorts {
  input: string[];
  output: string[];
  connected: boolean;
}

export interface MidiConfig {
  enabled: boolean;
  inputPort: string;
  outputPort: string;
}

export const MAX_TICKER = 12;
const MAX_PORTS = 64;
const MAX_ACTIONS = 64;
// More than any status carries; bounds the sorting work on a runaway list.
const MAX_MESSAGES_READ = 200;
// Action ids end up in request paths: only plain identifiers are taken.
const ACTION_ID = /^[A-Za-z0-9_.-]{1,100}$/;
const KINDS: MidiKind[] = ["note", "cc"];

function midiNumber(v: unknown): number | null {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 127 ? v : null;
}

function actionId(v: unknown): string | null {
  return typeof v === "string" && ACTION_ID.test(v) ? v : null;
}

/** The {"notes": {"36": id}, "cc": {"1": id}} object as a list of bindings. */
export function readMapping(v: unknown): Binding[] {
  const m = isObject(v) ? v : {};
  const out: Binding[] = [];
  for (const [kind, key] of [["note", "notes"], ["cc", "cc"]] as [MidiKind, string][]) {
    const part = isObject(m[key]) ? m[key] : {};
    for (const [k, a] of Object.entries(part).slice(0, 256)) {
      const n = /^\d{1,3}$/.test(k) ? midiNumber(Number(k)) : null;
      const action = actionId(a);
      if (n !== null && action) out.push({ kind, number: n, action });
    }
  }
  return out.sort((a, b) => KINDS.indexOf(a.kind) - KINDS.indexOf(b.kind) || a.number - b.number);
}

export function bindingText(b: { kind: MidiKind; number: number }): string {
  return `${b.kind} ${b.number}`;
}

/** What triggers an action: the mapping read backwards. */
export function bindingsOf(mapping: Binding[], action: string): string[] {
  return mapping.filter((b) => b.action === action).map(bindingText);
}

export function actionOf(mapping: Binding[], m: { kind: MidiKind; number: number }): string | null {
  return mapping.find((b) => b.kind === m.kind && b.number === m.number)?.action ?? null;
}

export function messageText(m: MidiMessage): string {
  return `${m.kind} ${m.number} · ${m.value}`;
}

function message(v: unknown): MidiMessage | null {
  if (!isObject(v) || !KINDS.includes(v.type as MidiKind)) return null;
  const n = midiNumber(v.number);
  const value = midiNumber(v.value);
  if (n === null || value === null) return null;
  return { kind: v.type as MidiKind, number: n, value, ts: Math.max(0, num(v.ts)) };
}

/**
 * Newest first, whichever order the server lists them in; messages with the same time stamp keep
 * the order of arrival (later in the list is newer).
 */
export function readTicker(v: unknown): MidiMessage[] {
  return list(v)
    .slice(-MAX_MESSAGES_READ)
    .map((raw, i) => ({ m: message(raw), i }))
    .filter((x): x is { m: MidiMessage; i: number } => x.m !== null)
    .sort((a, b) => b.m.ts - a.m.ts || b.i - a.i)
    .slice(0, MAX_TICKER)
    .map((x) => x.m);
}

function actions(v: unknown): MidiAction[] {
  if (!isObject(v)) return [];
  const out: MidiAction[] = [];
  for (const [id, a] of Object.entries(v).slice(0, MAX_ACTIONS)) {
    if (!actionId(id) || !isObject(a)) continue;
    out.push({ id, label: text(a.label, 120) || id, kind: text(a.kind, 40), tooltip: text(a.tooltip, 500) });
  }
  return out;
}

export function readMidiStatus(raw: unknown): MidiStatus {
  const s = isObject(raw) ? raw : {};
  return {
    connected: bool(s.connected),
    deviceName: text(s.device_name, 200),
    mapping: readMapping(s.mapping),
    recent: readTicker(s.recent_messages),
    learning: actionId(s.learning),
    actions: actions(s.actions),
    listener: bool(s.listener),
  };
}

function names(v: unknown): string[] {
  return list(v)
    .slice(0, MAX_PORTS)
    .map((x) => text(x, 200))
    .filter((x) => x !== "");
}

export function readMidiPorts(raw: unknown): MidiPorts {
  const p = isObject(raw) ? raw : {};
  return { input: names(p.input), output: names(p.output), connected: bool(p.connected) };
}

export function readMidiConfig(raw: unknown): MidiConfig {
  const c = isObject(raw) ? raw : {};
  return { enabled: bool(c.enabled), inputPort: text(c.input_port, 200) || "auto", outputPort: text(c.output_port, 200) || "auto" };
}

/** The line shown when a learn ends: the new binding, or that nothing arrived in time. */
export function learnOutcome(before: string[], after: string[]): string {
  const added = after.filter((b) => !before.includes(b));
  if (added.length) return `Learned: ${added.join(", ")}`;
  const same = after.length === before.length && after.every((b) => before.includes(b));
  return same ? "Nothing received" : `Learned: ${after.join(", ") || "—"}`;
}
