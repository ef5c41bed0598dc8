// Defensive readers for values that come from the server. The page never trusts the shape of a
// payload: a missing key, a wrong type or a non-finite number reads as a safe default.

export const MAX_TEXT = 4000;

export type Rgb = [number, number, number];

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function text(v: unknown, max = MAX_TEXT): string {
  if (typeof v !== "string") return "";
  return v.length > max ? v.slice(0, max) + "…" : v;
}

export function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

export function clamp(v: number, lo: number, hi: number): number {
  return v < lo ? lo : v > hi ? hi : v;
}

export function unit(v: unknown): number {
  return clamp(num(v), 0, 1);
}

export function bool(v: unknown): boolean {
  return v === true;
}

/** Three numbers in band order; anything missing or broken reads as 0. */
export function triple(v: unknown): [number, number, number] {
  const a = Array.isArray(v) ? v : [];
  return [num(a[0]), num(a[1]), num(a[2])];
}

/** An [r, g, b] array as whole numbers 0..255. */
export function rgb(v: unknown, fallback: Rgb = [180, 180, 180]): Rgb {
  if (!Array.isArray(v) || v.length < 3) return fallback;
  const c = v.slice(0, 3).map((x) => (typeof x === "number" && Number.isFinite(x) ? Math.round(clamp(x, 0, 255)) : NaN));
  return c.some(Number.isNaN) ? fallback : [c[0], c[1], c[2]];
}

export function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

/** The first `max` entries of a list as objects; an entry that is not one reads as {} and keeps its place. */
export function records(v: unknown, max: number): Record<string, unknown>[] {
  return list(v)
    .slice(0, max)
    .map((x) => (isObject(x) ? x : {}));
}
