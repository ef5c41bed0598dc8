import { clamp, isObject, num, text, type Rgb } from "./coerce";

// One fixture of the live snapshot, as the grid draws it. The server sends, per fixture, its
// name, its role and one value 0..255 per channel type (dmx_snapshot).
export interface FixtureView {
  key: string;
  name: string;
  role: string;
  /** Colour the fixture emits, before the dimmer. */
  color: Rgb;
  /** 0..1; 1 when the fixture has no dimmer channel. */
  dimmer: number;
  hasDimmer: boolean;
  /** 0..1 each, present only for fixtures with pan or tilt. */
  pan: number | null;
  tilt: number | null;
  strobe: number | null;
  /** Every channel value in the order the server gave them. */
  channels: [string, number][];
}

const META_KEYS = new Set(["name", "role"]);
const MAX_FIXTURES = 2000;

function dmx(v: unknown): number {
  return Math.round(clamp(num(v), 0, 255));
}

function add(c: Rgb, w: Rgb, amount: number): Rgb {
  return [c[0] + w[0] * amount, c[1] + w[1] * amount, c[2] + w[2] * amount];
}

/** The colour a fixture's colour channels mix to (additive emitters, then CMY, then whites). */
export function mixColor(ch: Map<string, number>): Rgb {
  const has = (t: string) => ch.has(t);
  const v = (t: string) => (ch.get(t) ?? 0) / 255;
  let c: Rgb = [0, 0, 0];
  let any = false;
  if (has("rgb_r") || has("rgb_g") || has("rgb_b")) {
    c = [v("rgb_r") * 255, v("rgb_g") * 255, v("rgb_b") * 255];
    any = true;
  }
  if (has("color_cyan") || has("color_magenta") || has("color_yellow")) {
    const cmy: Rgb = [(1 - v("color_cyan")) * 255, (1 - v("color_magenta")) * 255, (1 - v("color_yellow")) * 255];
    c = any ? add(c, cmy, 1) : cmy;
    any = true;
  }
  const extras: [string, Rgb][] = [
    ["rgb_w", [255, 255, 255]],
    ["color_amber", [255, 176, 0]],
    ["color_uv", [120, 40, 255]],
    ["color_lime", [190, 255, 0]],
    ["color_indigo", [75, 0, 180]],
    ["color_ww", [255, 196, 128]],
    ["color_cw", [200, 220, 255]],
  ];
  for (const [t, w] of extras) {
    if (has(t)) {
      c = add(c, w, v(t));
      any = true;
    }
  }
  // A fixture without colour channels (a plain dimmer, a strobe, a wheel) shows white light.
  if (!any) return [255, 255, 255];
  return [Math.round(clamp(c[0], 0, 255)), Math.round(clamp(c[1], 0, 255)), Math.round(clamp(c[2], 0, 255))];
}

export function fixtureView(key: string, raw: unknown): FixtureView | null {
  if (!isObject(raw)) return null;
  const ch = new Map<string, number>();
  const channels: [string, number][] = [];
  for (const [k, val] of Object.entries(raw)) {
    if (META_KEYS.has(k) || typeof val !== "number") continue;
    const d = dmx(val);
    ch.set(k, d);
    channels.push([k, d]);
  }
  const name = text(raw.name, 200) || key;
  const hasDimmer = ch.has("dimmer");
  return {
    key,
    name,
    role: text(raw.role, 60),
    color: mixColor(ch),
    dimmer: hasDimmer ? (ch.get("dimmer") ?? 0) / 255 : 1,
    hasDimmer,
    pan: ch.has("pan") ? (ch.get("pan") ?? 0) / 255 : null,
    tilt: ch.has("tilt") ? (ch.get("tilt") ?? 0) / 255 : null,
    strobe: ch.has("strobe") ? (ch.get("strobe") ?? 0) / 255 : null,
    channels,
  };
}

export function fixtureViews(raw: unknown): FixtureView[] {
  if (!isObject(raw)) return [];
  const out: FixtureView[] = [];
  for (const [key, entry] of Object.entries(raw)) {
    if (out.length >= MAX_FIXTURES) break;
    const f = fixtureView(key, entry);
    if (f) out.push(f);
  }
  return out;
}

/** The colour as it looks at the fixture's dimmer level. */
export function litColor(f: FixtureView): Rgb {
  return [Math.round(f.color[0] * f.dimmer), Math.round(f.color[1] * f.dimmer), Math.round(f.color[2] * f.dimmer)];
}
