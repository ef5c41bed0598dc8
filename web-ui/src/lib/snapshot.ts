import { bool, isObject, list, num, rgb, text, triple, unit, type Rgb } from "./coerce";
import { safeRgbText } from "./color";
import { readDirectorState, type DirectorState } from "./director";
import { fixtureViews, type FixtureView } from "./fixtures";
import { readSyncStatus, type SyncStatus } from "./sync";

// The "state_update" payload (the show-state snapshot plus the logo frame), read into a shape the
// page can draw without further checks.

export type Level = "info" | "warn" | "error";

export interface LogLine {
  tick: number;
  message: string;
  rgb: Rgb;
  timestamp: number;
}

export interface NotificationAction {
  id: string;
  label: string;
  fixtureIndex: number | null;
}

export interface Notice {
  key: string;
  level: Level;
  title: string;
  detail: string;
  actions: NotificationAction[];
  timestamp: number;
  dismissible: boolean;
}

export type Director = DirectorState;

export interface Health {
  ip: string;
  name: string;
  responding: boolean;
  ageMs: number | null;
}

export interface LogoCell {
  char: string;
  color: string;
}

export interface Snapshot {
  tick: number;
  smoothed: [number, number, number];
  beatEnergy: [number, number, number];
  beatHue: [number, number, number];
  agcBaseline: [number, number, number];
  lull: number;
  superbeat: boolean;
  convergence: number;
  buildup: number;
  parHue: number;
  combinedEnergy: number;
  director: Director;
  fixtures: FixtureView[];
  goveeColors: Rgb[];
  dmx: { configured: boolean; nodes: Health[] };
  govee: { configured: boolean; devices: Health[] };
  showRunning: boolean;
  enginePlaying: boolean;
  /** The held blackout: every light stays dark until Blackout, Play or Flash releases it. */
  blackoutHeld: boolean;
  audioDevice: string;
  uptime: number;
  midi: { connected: boolean; lastAction: string };
  sync: SyncStatus;
  log: LogLine[];
  notifications: Notice[];
  logo: LogoCell[][];
}

const LEVELS: Level[] = ["info", "warn", "error"];
const MAX_LOG = 80;
const MAX_NOTICES = 50;
const MAX_DEVICES = 256;

function level(v: unknown): Level {
  return LEVELS.includes(v as Level) ? (v as Level) : "info";
}

function action(v: unknown): NotificationAction | null {
  if (!isObject(v)) return null;
  const id = text(v.id, 100);
  if (!id) return null;
  const fi = v.fixture_index;
  return {
    id,
    label: text(v.label, 100) || id,
    fixtureIndex: typeof fi === "number" && Number.isInteger(fi) && fi >= 0 ? fi : null,
  };
}

export function notice(v: unknown): Notice | null {
  if (!isObject(v)) return null;
  const key = text(v.key, 200);
  if (!key || v.dismissed === true) return null;
  return {
    key,
    level: level(v.level),
    title: text(v.title, 300),
    detail: text(v.detail),
    actions: list(v.actions).map(action).filter((a): a is NotificationAction => a !== null).slice(0, 6),
    timestamp: num(v.timestamp),
    dismissible: v.dismissible !== false,
  };
}

function logLine(v: unknown): LogLine | null {
  if (!isObject(v)) return null;
  return { tick: Math.trunc(num(v.tick)), message: text(v.message), rgb: rgb(v.rgb), timestamp: num(v.timestamp) };
}

function health(v: unknown): Health | null {
  if (!isObject(v)) return null;
  const ageRaw = v.last_ack_age_ms;
  const ip = text(v.ip, 100);
  return {
    ip,
    name: text(v.name, 200) || ip,
    responding: bool(v.responding),
    ageMs: typeof ageRaw === "number" && Number.isFinite(ageRaw) && ageRaw >= 0 ? Math.trunc(ageRaw) : null,
  };
}

function healthList(v: unknown, key: string): { configured: boolean; items: Health[] } {
  if (!isObject(v)) return { configured: false, items: [] };
  const items = list(v[key]).slice(0, MAX_DEVICES).map(health).filter((h): h is Health => h !== null);
  return { configured: bool(v.configured), items };
}

function logo(v: unknown): LogoCell[][] {
  return list(v)
    .slice(0, 8)
    .map((row) =>
      list(row)
        .slice(0, 120)
        .map((cell) => {
          const c = isObject(cell) ? cell : {};
          const ch = text(c.char, 2);
          return { char: ch.length === 1 ? ch : " ", color: safeRgbText(c.color) };
        }),
    );
}

export function readSnapshot(raw: unknown): Snapshot {
  const s = isObject(raw) ? raw : {};
  const midi = isObject(s.midi) ? s.midi : {};
  const dmx = healthList(s.dmx_status, "nodes");
  const govee = healthList(s.govee_status, "devices");
  return {
    tick: Math.trunc(num(s.tick)),
    smoothed: triple(s.smoothed).map((x) => Math.max(0, x)) as [number, number, number],
    beatEnergy: triple(s.beat_energy),
    beatHue: triple(s.beat_hue),
    agcBaseline: triple(s.agc_baseline),
    lull: unit(s.lull_factor),
    superbeat: bool(s.superbeat_active),
    convergence: unit(s.convergence_factor),
    buildup: unit(s.buildup_factor),
    parHue: num(s.par_hue),
    combinedEnergy: Math.max(0, num(s.combined_energy)),
    director: readDirectorState(s.director),
    fixtures: fixtureViews(s.dmx_snapshot),
    goveeColors: list(s.govee_colors)
      .slice(0, MAX_DEVICES)
      .map((c) => rgb(c, [0, 0, 0])),
    dmx: { configured: dmx.configured, nodes: dmx.items },
    govee: { configured: govee.configured, devices: govee.items },
    showRunning: bool(s.show_running),
    enginePlaying: bool(s.engine_playing),
    blackoutHeld: bool(s.blackout_held),
    audioDevice: text(s.audio_device, 300),
    uptime: Math.max(0, num(s.uptime)),
    midi: { connected: bool(midi.connected), lastAction: text(midi.last_action, 200) },
    sync: readSyncStatus(s.sync),
    log: list(s.recent_log)
      .slice(-MAX_LOG)
      .map(logLine)
      .filter((l): l is LogLine => l !== null),
    notifications: list(s.notifications)
      .slice(0, MAX_NOTICES)
      .map(notice)
      .filter((n): n is Notice => n !== null),
    logo: logo(s.logo),
  };
}
