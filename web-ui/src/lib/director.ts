import type { ApiResult } from "./api";
import { bool, clamp, isObject, list, text, unit } from "./coerce";
import { safeHex } from "./color";
import { clock } from "./format";
import { changeOutcome, readMask } from "./settings";
import type { Outcome } from "./ui";

// What the Director tab draws: Vexa's numeric show parameters with the user's held values, her
// configuration, the idle pause, marathon mode and the personalities, read from the server's
// payloads, and the texts the tab shows for the answers.

export interface ParamSpec {
  key: string;
  label: string;
  lo: number;
  hi: number;
  /** What the show uses while the director has not decided the value yet. */
  def: number;
  /** Slider step; it also sets how many decimals the value shows. */
  step: number;
}

/** Same ranges and defaults as the server's; it clamps held values into these ranges too. */
export const DIRECTOR_PARAMS: readonly ParamSpec[] = [
  { key: "hue_offset_bass", label: "Bass hue shift", lo: -0.5, hi: 0.5, def: 0, step: 0.01 },
  { key: "hue_offset_mids", label: "Mids hue shift", lo: -0.5, hi: 0.5, def: 0, step: 0.01 },
  { key: "hue_offset_highs", label: "Highs hue shift", lo: -0.5, hi: 0.5, def: 0, step: 0.01 },
  { key: "strobe_multiplier", label: "Strobe", lo: 0, hi: 2, def: 1, step: 0.05 },
  { key: "movement_multiplier", label: "Movement", lo: 0.3, hi: 2.5, def: 1, step: 0.05 },
  { key: "par_wash_speed", label: "Wash speed", lo: 0.0003, hi: 0.004, def: 0.0008, step: 0.0001 },
  { key: "superbeat_threshold", label: "Superbeat threshold", lo: 0.4, hi: 0.9, def: 0.65, step: 0.01 },
  { key: "release_speed", label: "Release speed", lo: 0.02, hi: 0.15, def: 0.05, step: 0.005 },
  { key: "zoom_pulse_amount", label: "Zoom pulse", lo: 0, hi: 1, def: 0, step: 0.05 },
  { key: "iris_response", label: "Iris response", lo: 0, hi: 1, def: 0.5, step: 0.05 },
  { key: "frost_amount", label: "Frost", lo: 0, hi: 1, def: 0, step: 0.05 },
  { key: "cct_warm_cool_bias", label: "Warm / cool bias", lo: -1, hi: 1, def: 0, step: 0.05 },
];

export type ParamValues = Record<string, number>;

/** The numeric parameters of a server map: known keys holding finite numbers, nothing else. */
export function readParamValues(v: unknown): ParamValues {
  const d = isObject(v) ? v : {};
  const out: ParamValues = {};
  for (const p of DIRECTOR_PARAMS) {
    const x = d[p.key];
    if (typeof x === "number" && Number.isFinite(x)) out[p.key] = x;
  }
  return out;
}

export interface Gauge {
  spec: ParamSpec;
  value: number;
  held: boolean;
  /** The bar, as fractions of the track: from the zero of a two-sided range, else from its low end. */
  barStart: number;
  barWidth: number;
}

const fraction = (p: ParamSpec, v: number) => (clamp(v, p.lo, p.hi) - p.lo) / (p.hi - p.lo);

/** One gauge per parameter: the held value, else the director's, else the default. */
export function gauges(params: ParamValues, overrides: ParamValues): Gauge[] {
  return DIRECTOR_PARAMS.map((spec) => {
    const held = spec.key in overrides;
    const value = clamp(held ? overrides[spec.key] : (params[spec.key] ?? spec.def), spec.lo, spec.hi);
    const anchor = fraction(spec, spec.lo < 0 && spec.hi > 0 ? 0 : spec.lo);
    const at = fraction(spec, value);
    return { spec, value, held, barStart: Math.min(anchor, at), barWidth: Math.abs(at - anchor) };
  });
}

function decimals(step: number): number {
  return Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
}

/** The value with the step's decimals; a two-sided range shows the sign of a shift. */
export function formatParam(p: ParamSpec, v: number): string {
  const s = v.toFixed(decimals(p.step));
  if (Number(s) === 0) return (0).toFixed(decimals(p.step));
  return p.lo < 0 && v > 0 ? `+${s}` : s;
}

/** A slider's text as a value to hold: inside the range, on the step's decimals; null when not a number. */
export function sliderValue(p: ParamSpec, raw: string): number | null {
  if (raw.trim() === "") return null;
  const v = Number(raw);
  if (!Number.isFinite(v)) return null;
  return Number(clamp(v, p.lo, p.hi).toFixed(decimals(p.step)));
}

export interface DirectorState {
  mood: string;
  note: string;
  emotion: string;
  moodColor: string;
  backend: string;
  enabled: boolean;
  pending: boolean;
  lastDecisionTs: number;
  pausedReason: string;
  activePersonality: string;
  /** Numeric parameters of the last decision (held values included); empty before the first. */
  params: ParamValues;
  /** Values the user holds. */
  overrides: ParamValues;
  lastUserInteraction: number;
  /** Epoch seconds; 0 when off. */
  marathonUntil: number;
  lastError: string;
}

const finite = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The snapshot's `director` object. */
export function readDirectorState(v: unknown): DirectorState {
  const d = isObject(v) ? v : {};
  const params = isObject(d.params) ? d.params : {};
  return {
    mood: text(d.mood, 200),
    note: text(d.note, 2000),
    emotion: text(d.emotion, 200),
    moodColor: safeHex(params.mood_color),
    backend: text(d.backend, 100),
    enabled: bool(d.enabled),
    pending: bool(d.pending),
    lastDecisionTs: finite(d.last_decision_ts),
    pausedReason: text(d.paused_reason, 100),
    activePersonality: text(d.active_personality, 100),
    params: readParamValues(params),
    overrides: readParamValues(d.overrides),
    lastUserInteraction: finite(d.last_user_interaction),
    marathonUntil: finite(d.marathon_until),
    lastError: text(d.last_error, 1000),
  };
}

/** How Vexa stands, in a word or two. */
export function directorStatus(d: DirectorState): string {
  if (d.pausedReason === "idle") return "paused (idle)";
  if (!d.enabled) return "off";
  return d.pending ? "thinking…" : "running";
}

// A failure the user fixes with a key: the service's authentication error, or a missing key.
const KEY_TROUBLE = /authentication|api[ _-]?key|\b401\b/i;

/** Whether the director's last error is one that saving an API key in Settings fixes. */
export function errorNeedsKey(lastError: string): boolean {
  return KEY_TROUBLE.test(lastError);
}

/** "Marathon until HH:MM" while a marathon runs, else the empty text. */
export function marathonLabel(until: number, nowSeconds: number): string {
  return until > nowSeconds ? `Marathon until ${clock(until, false)}` : "";
}

export type ActivePath = "disabled" | "byok" | "needs_byok_key";

export interface DirectorConfig {
  enabled: boolean;
  hasApiKey: boolean;
  /** Only a real mask of the key; never more of it. */
  masked: string | null;
  activePath: ActivePath | null;
  model: string;
}

const PATHS: ActivePath[] = ["disabled", "byok", "needs_byok_key"];

export function readDirectorConfig(raw: unknown): DirectorConfig {
  const d = isObject(raw) ? raw : {};
  const hasApiKey = bool(d.has_api_key);
  return {
    enabled: bool(d.enabled),
    hasApiKey,
    masked: hasApiKey ? readMask(d.api_key_masked) : null,
    activePath: PATHS.includes(d.active_path as ActivePath) ? (d.active_path as ActivePath) : null,
    model: text(d.model, 200),
  };
}

/** "Key: set (sk-ant-…WXYZ)", "Key: set" without a mask, or null when there is no key. */
export function keyLine(c: DirectorConfig): string | null {
  if (!c.hasApiKey) return null;
  return c.masked ? `Key: set (${c.masked})` : "Key: set";
}

export const IDLE_OPTIONS = [0, 1800, 5400, 7200, 14400];
export const IDLE_ENV = "BEATFORGE_IDLE_THRESHOLD_SECONDS";

export interface IdleThreshold {
  seconds: number | null;
  options: number[];
  /** The environment variable's value when it decides instead of the setting. */
  envOverride: number | null;
}

const whole = (v: unknown): number | null => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : null);

export function readIdleThreshold(raw: unknown): IdleThreshold {
  const d = isObject(raw) ? raw : {};
  const options = [...new Set(list(d.options).slice(0, 20).map(whole))].filter((n): n is number => n !== null);
  return { seconds: whole(d.seconds), options: options.length ? options : IDLE_OPTIONS, envOverride: whole(d.env_override) };
}

/** 0 is "Never"; else whole hours, whole minutes or seconds. */
export function durationLabel(seconds: number): string {
  if (seconds === 0) return "Never";
  const [n, unitName] = seconds % 3600 === 0 ? [seconds / 3600, "hour"] : seconds % 60 === 0 ? [seconds / 60, "minute"] : [seconds, "second"];
  return `${n} ${unitName}${n === 1 ? "" : "s"}`;
}

/** The select's entries, shortest first; a value in force that is not offered is listed too, so the select tells the truth. */
export function idleChoices(t: IdleThreshold): { value: number; label: string }[] {
  const values = t.seconds !== null && !t.options.includes(t.seconds) ? [...t.options, t.seconds] : t.options;
  return [...values].sort((a, b) => a - b).map((value) => ({ value, label: durationLabel(value) }));
}

export function thresholdOutcome(r: ApiResult): Outcome {
  if (r.ok) return { text: "Saved.", level: "ok" };
  if (r.data.error === "invalid_threshold") return { text: "Not saved: that idle time is not one of the choices.", level: "error" };
  if (r.data.error === "bad_request") return { text: "Not saved: the server could not read that idle time.", level: "error" };
  return changeOutcome(r, "", "Not saved");
}

export const TRAITS = [
  ["strobe", "Strobe"],
  ["movement", "Movement"],
  ["color_shifts", "Colour shifts"],
  ["restraint", "Restraint"],
  ["zoom", "Zoom"],
  ["iris", "Iris"],
  ["frost", "Frost"],
  ["warmth", "Warmth"],
] as const;

export interface Personality {
  id: string;
  name: string;
  glyph: string;
  /** "#rrggbb" or empty. */
  accent: string;
  voice: string;
  traits: { key: string; label: string; value: number }[];
}

export interface Personalities {
  list: Personality[];
  active: string;
}

function personality(v: unknown): Personality | null {
  if (!isObject(v)) return null;
  const id = text(v.id, 100);
  if (!id) return null;
  const fp = isObject(v.fingerprint) ? v.fingerprint : {};
  return {
    id,
    name: text(v.name, 100) || id,
    glyph: text(v.glyph, 8),
    accent: safeHex(v.accent),
    voice: text(v.voice, 500),
    traits: TRAITS.map(([key, label]) => ({ key, label, value: unit(fp[key]) })),
  };
}

/** The list in the server's order; entries without an id, and repeated ids, are left out. */
export function readPersonalities(raw: unknown): Personalities {
  const d = isObject(raw) ? raw : {};
  const seen = new Set<string>();
  const out: Personality[] = [];
  for (const p of list(d.personalities).slice(0, 50).map(personality)) {
    if (p && !seen.has(p.id)) {
      seen.add(p.id);
      out.push(p);
    }
  }
  return { list: out, active: text(d.active, 100) };
}

export function activationOutcome(r: ApiResult, name: string): Outcome {
  if (r.ok) return { text: `${name} is directing now.`, level: "ok" };
  if (r.data.error === "unknown_personality") return { text: `Vexa has no personality “${text(r.data.id, 100) || name}”.`, level: "error" };
  if (r.data.error === "personalities_not_loaded") return { text: "The personalities are not loaded yet; try again in a moment.", level: "error" };
  return changeOutcome(r, "", "Not changed");
}
