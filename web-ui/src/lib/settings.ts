import type { ApiResult } from "./api";
import { bool, isObject, text } from "./coerce";
import type { Outcome } from "./ui";

// Payloads of the settings and update routes, read into what the Settings tab draws, and the
// texts it shows for their answers.

export type KeySource = "env" | "config" | "secrets";

export interface ApiKeyStatus {
  set: boolean;
  source: KeySource | null;
  /** The server's masked form of the key in effect; null for a short key or anything that is not a mask. */
  masked: string | null;
}

const SOURCE_LABELS: Record<KeySource, string> = {
  env: "environment variable",
  config: "config.yaml",
  secrets: "saved on this computer",
};

// A mask is a short prefix, an ellipsis (three full stops or the one character) and the last
// characters of the key. Whatever else might stand in its place is not drawn: the page never
// shows more of a key than that.
const MASK = /^\S{0,16}(\.\.\.|…)\S{1,4}$/u;

/** A key's mask as the server gives it, or null when the text is not a mask. */
export function readMask(v: unknown): string | null {
  const masked = text(v, 100);
  return MASK.test(masked) ? masked : null;
}

export function readApiKeyStatus(raw: unknown): ApiKeyStatus {
  const d = isObject(raw) ? raw : {};
  const set = bool(d.set);
  const source = typeof d.source === "string" && d.source in SOURCE_LABELS ? (d.source as KeySource) : null;
  return { set, source: set ? source : null, masked: set ? readMask(d.masked) : null };
}

export function sourceLabel(source: KeySource | null): string {
  return source ? SOURCE_LABELS[source] : "";
}

/** Why a key from outside the page wins over one saved here (empty for a saved key or none). */
export function sourceNote(source: KeySource | null): string {
  if (source === "env") return "This key comes from an environment variable and stays in effect while that is set; a key saved here is used only without it.";
  if (source === "config") return "This key comes from config.yaml and stays in effect while it is there; a key saved here is used only without it.";
  return "";
}

/** The answer to a key test: "Key works", or the server's reason as it gave it. */
export function keyTestOutcome(r: ApiResult): Outcome {
  if (r.ok && r.data.valid === true) return { text: "Key works", level: "ok" };
  return { text: text(r.data.error, 500) || r.error || "The key could not be tested.", level: "error" };
}

/** The answer to a change: `done`, or `failed` with the server's reason. */
export function changeOutcome(r: ApiResult, done: string, failed: string): Outcome {
  return r.ok ? { text: done, level: "ok" } : { text: `${failed}: ${r.error}`, level: "error" };
}

export type Platform = "mac" | "windows" | "other";

export interface UpdateInfo {
  current: string;
  /** null when the server has no release manifest (then `error` says why). */
  latest: string | null;
  released: string;
  updateAvailable: boolean;
  platform: Platform;
  /** Download addresses, empty unless they are plain web links. */
  downloadUrl: string;
  altUrl: string;
  error: string;
}

const PLATFORMS: Platform[] = ["mac", "windows", "other"];

/** A web address the page may link to: http or https only, never script or file links. */
export function webLink(v: unknown): string {
  const s = text(v, 2000);
  if (!/^https?:\/\//i.test(s)) return "";
  try {
    return new URL(s).href;
  } catch {
    return "";
  }
}

export function readUpdate(raw: unknown): UpdateInfo {
  const d = isObject(raw) ? raw : {};
  const latest = text(d.latest, 60).trim();
  return {
    current: text(d.current, 60).trim(),
    latest: latest || null,
    released: text(d.released, 100).trim(),
    updateAvailable: bool(d.update_available),
    platform: PLATFORMS.includes(d.platform as Platform) ? (d.platform as Platform) : "other",
    downloadUrl: webLink(d.download_url),
    altUrl: webLink(d.alt_url),
    error: text(d.error, 500),
  };
}

/** A version as its numbers: "v1.2.0-beta" → [1, 2, 0]; reading stops at a piece with no digits. */
function versionNumbers(v: string): number[] {
  const out: number[] = [];
  for (const piece of v.replace(/^v+/i, "").trim().split(".")) {
    const digits = piece.replace(/\D/g, "");
    if (!digits) break;
    out.push(Number(digits));
  }
  return out.length ? out : [0];
}

/** Below zero when `a` is older than `b`; a version that is a prefix of the other is the older. */
export function compareVersions(a: string, b: string): number {
  const x = versionNumbers(a);
  const y = versionNumbers(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

/** Whether a newer release exists, also where the server offers no download for this system. */
export function newerRelease(u: UpdateInfo): boolean {
  return u.latest !== null && (u.updateAvailable || compareVersions(u.latest, u.current) > 0);
}

export function updateOutcome(u: UpdateInfo): Outcome {
  if (u.latest === null) return { text: u.error || "Could not check for updates.", level: "error" };
  if (newerRelease(u)) return { text: `Version ${u.latest} is available`, level: "warn" };
  return { text: "You are up to date", level: "ok" };
}

/** The links to offer: only for an update the server says this system can install. */
export function downloadLinks(u: UpdateInfo): { href: string; label: string; testid: string }[] {
  if (!u.updateAvailable || u.latest === null) return [];
  const links = [];
  if (u.downloadUrl) links.push({ href: u.downloadUrl, label: `Download ${u.latest}`, testid: "update-download" });
  if (u.altUrl) links.push({ href: u.altUrl, label: "Portable version", testid: "update-alt" });
  return links;
}
