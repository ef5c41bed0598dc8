import { clamp, type Rgb } from "./coerce";

export function css(c: Rgb): string {
  return `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
}

/** HSV (each 0..1, hue wrapping) to whole-number RGB. */
export function hsv(h: number, s: number, v: number): Rgb {
  const hh = ((h % 1) + 1) % 1;
  const i = Math.floor(hh * 6);
  const f = hh * 6 - i;
  const p = v * (1 - s);
  const q = v * (1 - f * s);
  const t = v * (1 - (1 - f) * s);
  const [r, g, b] = [
    [v, t, p],
    [q, v, p],
    [p, v, t],
    [p, q, v],
    [t, p, v],
    [v, p, q],
  ][i % 6];
  return [Math.round(r * 255), Math.round(g * 255), Math.round(b * 255)];
}

const RGB_TEXT = /^rgb\((\d{1,3}),(\d{1,3}),(\d{1,3})\)$/;
const HEX_TEXT = /^#[0-9a-fA-F]{6}$/;

/** The logo's "rgb(r,g,b)" colour text, accepted only in exactly that form. */
export function safeRgbText(v: unknown): string {
  if (typeof v !== "string") return "";
  const m = RGB_TEXT.exec(v);
  if (!m) return "";
  const c = [m[1], m[2], m[3]].map((x) => clamp(parseInt(x, 10), 0, 255));
  return `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
}

/** A "#rrggbb" colour exactly as given, or the empty text: nothing else reaches a style. */
export function safeHex(v: unknown): string {
  return typeof v === "string" && HEX_TEXT.test(v) ? v : "";
}
