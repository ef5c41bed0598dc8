import type { ApiResult } from "./api";
import { bool, clamp, records, text, type Rgb } from "./coerce";
import { age } from "./format";
import { wholeOf } from "./rig";
import { changeOutcome } from "./settings";
import type { Health } from "./snapshot";
import type { Outcome } from "./ui";

// The Govee routes' payloads read into what the Govee tab draws (the configured lights, which of
// them answer on the LAN, what a scan found), and the bodies its changes send.

const MAX_DEVICES = 256;

export interface GoveeDevice {
  /** Its place in config.yaml's list, which the routes address it by. */
  index: number;
  sku: string;
  name: string;
  role: string;
  /** The light's Bluetooth MAC as config.yaml holds it; "" when it has none. */
  bleId: string;
  productName: string | null;
}

export interface GoveeConfig {
  enabled: boolean;
  devices: GoveeDevice[];
}

/** The configured lights; an entry the page cannot read keeps its row so that the indexes stay right. */
export function readDevices(v: unknown): GoveeDevice[] {
  return records(v, MAX_DEVICES).map((o, index) => ({
    index,
    sku: text(o.sku, 100).trim(),
    name: text(o.name, 200).trim(),
    role: text(o.role, 40),
    bleId: text(o.ble_id, 100).trim(),
    productName: text(o.product_name, 200).trim() || null,
  }));
}

export function readConfig(d: Record<string, unknown>): GoveeConfig {
  return { enabled: bool(d.enabled), devices: readDevices(d.devices) };
}

/** What the status route says about one configured light. */
export interface LightStatus {
  sku: string;
  bleId: string;
  online: boolean;
  /** "" while the light was not seen on the LAN. */
  ip: string;
  /** null for a light never seen since the show started. */
  lastSeen: number | null;
}

export interface StatusReport {
  scannedAt: number;
  lights: LightStatus[];
}

export function readStatus(d: Record<string, unknown>): StatusReport {
  return {
    scannedAt: Math.max(0, wholeOf(d.scanned_at) ?? 0),
    lights: records(d.devices, MAX_DEVICES).map((o) => {
      const seen = wholeOf(o.last_seen_seconds_ago);
      return {
        sku: text(o.sku, 100).trim(),
        bleId: text(o.ble_id, 100).trim(),
        online: bool(o.online),
        ip: text(o.ip, 100).trim(),
        lastSeen: seen !== null && seen >= 0 ? seen : null,
      };
    }),
  };
}

/** A MAC for comparing: case and separators do not count. */
export function macKey(mac: string): string {
  return mac.trim().toLowerCase().replace(/[\s:.-]/g, "");
}

/**
 * Each configured light's status. The report lists them in the same order as the device list, but
 * a report asked for before the list changed describes other lights at some places: a row whose
 * SKU or MAC differs is left without a status until the next report.
 */
export function statusRows(devices: GoveeDevice[], report: StatusReport | null): (LightStatus | null)[] {
  return devices.map((d, i) => {
    const s = report?.lights[i];
    return s && s.sku === d.sku && macKey(s.bleId) === macKey(d.bleId) ? s : null;
  });
}

/**
 * The colour the show sends a light now. The pushed list of driven lights and their colours share
 * one order; the light is found in it by the IP the status route saw it at.
 */
export function liveColor(ip: string, driven: Health[] | null, colors: Rgb[]): Rgb | null {
  if (!ip || !driven) return null;
  const at = driven.findIndex((h) => h.ip === ip);
  return at >= 0 && at < colors.length ? colors[at] : null;
}

/** "12 s ago", "3 min ago"; "never" for a light not seen since the show started. */
export function lastSeenText(seconds: number | null): string {
  if (seconds === null) return "never";
  return seconds < 1 ? "just now" : age(seconds * 1000);
}

/** A light a scan found on the LAN. */
export interface Found {
  sku: string;
  ip: string;
  /** "" when the light did not say. */
  btMac: string;
}

export function readFound(d: Record<string, unknown>): Found[] {
  return records(d.found, MAX_DEVICES).map((o) => ({ sku: text(o.sku, 100).trim(), ip: text(o.ip, 100).trim(), btMac: text(o.bt_mac, 100).trim() }));
}

/** Whether a found light is in the list already, told by its MAC (a light without one never is). */
export function isConfigured(found: Found, devices: GoveeDevice[]): boolean {
  const key = macKey(found.btMac);
  return key !== "" && devices.some((d) => macKey(d.bleId) === key);
}

export type EntryBody = {
  sku: string;
  name?: string;
  ble_id?: string;
};

/** The body for a new or replaced entry: trimmed, with an empty name or MAC left out. The server checks the SKU. */
export function entryBody(sku: string, name: string, mac: string): EntryBody {
  const body: EntryBody = { sku: sku.trim() };
  if (name.trim()) body.name = name.trim();
  if (mac.trim()) body.ble_id = mac.trim();
  return body;
}

/** A found light's entry: named after its SKU, with the MAC it reported. */
export function foundBody(f: Found): EntryBody {
  return entryBody(f.sku, f.sku, f.btMac);
}

/**
 * Whether a change by index may go: not when another window has put another light at that place.
 * With no light there at all it goes, and the server says the index is out of range.
 */
export function sameEntry(fresh: GoveeDevice[], d: GoveeDevice): boolean {
  const now = fresh[d.index];
  return !now || (now.sku === d.sku && now.name === d.name && macKey(now.bleId) === macKey(d.bleId));
}

/** Whether the running show left a change for the next start. */
export function needsRestart(r: ApiResult): boolean {
  return r.ok && (r.data.restart_required === true || r.data.live === false);
}

/** The line for a change to the device list: `done`, and whether it waits for a restart. */
export function deviceOutcome(r: ApiResult, done: string, failed: string): Outcome {
  if (needsRestart(r)) return { text: `${done} Restart Beatforge to use it.`, level: "warn" };
  return changeOutcome(r, done, failed);
}

/** "Added 2, skipped 1.", and how many lights the show drives when it took them at once. */
export function autopopulateOutcome(r: ApiResult): Outcome {
  if (!r.ok) return { text: r.error, level: "error" };
  const added = Math.max(0, wholeOf(r.data.added) ?? 0);
  const skipped = Math.max(0, wholeOf(r.data.skipped) ?? 0);
  const done = `Added ${added}, skipped ${skipped}.`;
  if (needsRestart(r)) return { text: `${done} Restart Beatforge to drive the new lights.`, level: "warn" };
  const driven = wholeOf(r.data.live_count);
  return { text: driven !== null ? `${done} The show drives ${driven} ${driven === 1 ? "light" : "lights"} now.` : done, level: "ok" };
}

/** How long a scan listens on the LAN; the route may first wait for another scan to end. */
export const SCAN_WINDOW_MS = 3000;

export interface ScanProgress {
  /** 0..1 over the listening window. */
  fraction: number;
  text: string;
}

/** What the progress bar shows `elapsedMs` after a scan was asked for. */
export function scanProgress(elapsedMs: number): ScanProgress {
  const fraction = clamp(elapsedMs / SCAN_WINDOW_MS, 0, 1);
  return { fraction, text: fraction < 1 ? "Listening for lights on the LAN…" : "Still going: waiting for another scan…" };
}
