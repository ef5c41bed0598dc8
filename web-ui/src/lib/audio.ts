import type { ApiResult } from "./api";
import { bool, isObject, list, num, text } from "./coerce";
import type { Outcome } from "./ui";

export type { Outcome };

// Payloads of the audio routes (device list, input switch, test tone, loopback health), read into
// shapes the Audio tab can draw, and the texts it shows for their answers. Device names come from
// the system and are untrusted text.

export type Os = "linux" | "mac" | "win";

export interface AudioDevice {
  name: string;
  friendlyName: string;
  hostapi: string;
  channels: number;
  recommended: boolean;
  /** What selects this device: "device:" + name, or a back end of its own (the Windows loopback). */
  selector: string;
}

export interface AudioDevices {
  /** The configured selector ("auto", "device:…", "pulseaudio", "jack", …). */
  backend: string;
  currentDevice: string;
  devices: AudioDevice[];
  os: Os;
  monitorAvailable: boolean;
}

export interface PickerEntry {
  selector: string;
  label: string;
  /** The system's name when it differs from the label, or what "auto" will do. */
  detail: string;
  /** The audio library's host API and channel count, to tell same-named devices apart. */
  meta: string;
  recommended: boolean;
  /** The configured selector. */
  configured: boolean;
  /** Configured, but not among the devices found now (unplugged, or a back end name). */
  missing: boolean;
}

export type HealthStatus = "not_mac" | "no_loopback" | "loopback_not_selected" | "ok" | "warming_up" | "no_signal";

export interface AudioHealth {
  status: HealthStatus;
  details: string;
  isMac: boolean;
  snoozed: boolean;
  dismissForever: boolean;
}

export const AUTO = "auto";
const DEVICE_PREFIX = "device:";
const MAX_DEVICES = 128;
const OSES: Os[] = ["linux", "mac", "win"];
const STATUSES: HealthStatus[] = ["not_mac", "no_loopback", "loopback_not_selected", "ok", "warming_up", "no_signal"];
// The states in which the Mac set-up needs the user; "warming_up" and "ok" do not.
const NEEDS_USER: HealthStatus[] = ["no_loopback", "loopback_not_selected", "no_signal"];

function device(v: unknown): AudioDevice | null {
  if (!isObject(v)) return null;
  const name = text(v.name, 300);
  if (!name.trim()) return null;
  // A synthetic entry (the Windows loopback) names its own back end instead of a device.
  const own = v.synthetic === true ? text(v.backend, 100).trim() : "";
  return {
    name,
    friendlyName: text(v.friendly_name, 300).trim() || name,
    hostapi: text(v.hostapi, 100),
    channels: Math.max(0, Math.trunc(num(v.channels))),
    recommended: bool(v.recommended),
    selector: own || DEVICE_PREFIX + name,
  };
}

export function readAudioDevices(raw: unknown): AudioDevices {
  const d = isObject(raw) ? raw : {};
  return {
    backend: text(d.backend, 400).trim() || AUTO,
    currentDevice: text(d.current_device, 300),
    devices: list(d.devices)
      .slice(0, MAX_DEVICES)
      .map(device)
      .filter((x): x is AudioDevice => x !== null),
    os: OSES.includes(d.os as Os) ? (d.os as Os) : "linux",
    monitorAvailable: bool(d.pipewire_monitor_available),
  };
}

function autoDetail(os: Os, monitor: boolean): string {
  if (os === "linux") return monitor ? "Follows what this computer plays (the monitor of your output)" : "The system's default input";
  if (os === "mac") return "A loopback device (BlackHole) if there is one, else the default input";
  return "What this computer plays (Windows loopback), else the default input";
}

/**
 * The picker's entries: "auto" first, then the devices in the server's order (one entry per
 * selector). A configured selector that matches no device keeps an entry of its own, so the
 * setting in force is always visible.
 */
export function pickerEntries(info: AudioDevices): PickerEntry[] {
  const out: PickerEntry[] = [
    {
      selector: AUTO,
      label: "Automatic",
      detail: autoDetail(info.os, info.monitorAvailable),
      meta: "",
      recommended: false,
      configured: info.backend === AUTO,
      missing: false,
    },
  ];
  const seen = new Set([AUTO]);
  for (const d of info.devices) {
    if (seen.has(d.selector)) continue;
    seen.add(d.selector);
    out.push({
      selector: d.selector,
      label: d.friendlyName,
      detail: d.friendlyName === d.name ? "" : d.name,
      meta: [d.hostapi, d.channels > 0 ? `${d.channels} ch` : ""].filter(Boolean).join(" · "),
      recommended: d.recommended,
      configured: d.selector === info.backend,
      missing: false,
    });
  }
  if (!seen.has(info.backend)) {
    const b = info.backend;
    const label = b.startsWith(DEVICE_PREFIX) ? b.slice(DEVICE_PREFIX.length) : b;
    out.push({ selector: b, label: label || b, detail: "Not found now", meta: "", recommended: false, configured: true, missing: true });
  }
  return out;
}

/** The text after an input switch, from the route's answer. */
export function switchOutcome(r: ApiResult): Outcome {
  const d = r.data;
  if (r.ok) {
    if (d.hot_swap === true) {
      const name = text(d.device_name, 300);
      return { text: name ? `Switched — now listening to ${name}` : "Switched.", level: "ok" };
    }
    return { text: "Saved — takes effect at next start", level: "ok" };
  }
  if (d.status === "saved") {
    return { text: `Saved, but the input did not open: ${text(d.error, 1000) || r.error}`, level: "error" };
  }
  return { text: `Not switched: ${r.error}`, level: "error" };
}

/** The text after a test tone, from the route's answer. */
export function calibrateOutcome(r: ApiResult): Outcome {
  const d = r.data;
  if (r.ok && d.success === true) return { text: "Heard the test tone — the input is live", level: "ok" };
  const reason = text(d.error, 1000) || (r.ok ? "" : r.error);
  if (r.ok && d.tone_played === true) return { text: reason || "The tone played but no signal reached Beatforge.", level: "warn" };
  return { text: reason || "The test tone could not be played.", level: "error" };
}

export function readAudioHealth(raw: unknown): AudioHealth {
  const h = isObject(raw) ? raw : {};
  return {
    status: STATUSES.includes(h.status as HealthStatus) ? (h.status as HealthStatus) : "ok",
    details: text(h.details, 1000),
    isMac: bool(h.is_macos),
    snoozed: bool(h.snoozed),
    dismissForever: bool(h.dismiss_forever),
  };
}

/** The Mac set-up banner shows while the loopback routing needs the user and it is not snoozed. */
export function showsMacBanner(h: AudioHealth | null): boolean {
  return !!h && h.isMac && !h.snoozed && !h.dismissForever && NEEDS_USER.includes(h.status);
}

export function setupHint(os: Os): string {
  if (os === "mac") return "on a Mac a loopback device such as BlackHole, fed by a Multi-Output Device";
  if (os === "win") return "on Windows the system audio (Windows loopback)";
  return "on Linux the monitor of your output";
}

export const BANDS = ["Bass", "Mids", "Highs"] as const;
