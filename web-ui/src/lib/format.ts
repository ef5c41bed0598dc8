/** Seconds as "m:ss", or "h:mm:ss" from one hour on. */
export function uptime(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

/** Age of the last reply of a device, for the health lists. */
export function age(ms: number | null): string {
  if (ms === null) return "never answered";
  if (ms < 1000) return `${ms} ms ago`;
  const s = Math.floor(ms / 1000);
  return s < 120 ? `${s} s ago` : `${Math.floor(s / 60)} min ago`;
}

/** A device's state for the health lists: whether it answers, and when it last did. */
export function replyText(responding: boolean, ageMs: number | null): string {
  return `${responding ? "answering" : "silent"} · ${age(ageMs)}`;
}

/** Local time of day, "HH:MM:SS" or "HH:MM"; empty for no time. */
export function clock(epochSeconds: number, withSeconds = true): string {
  if (!Number.isFinite(epochSeconds) || epochSeconds <= 0) return "";
  const d = new Date(epochSeconds * 1000);
  const parts = withSeconds ? [d.getHours(), d.getMinutes(), d.getSeconds()] : [d.getHours(), d.getMinutes()];
  return parts.map((x) => String(x).padStart(2, "0")).join(":");
}

export function percent(v: number): string {
  return `${Math.round(v * 100)}%`;
}
