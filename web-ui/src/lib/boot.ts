import { isObject } from "./coerce";

/** The template values the server put into the page's JSON boot block (empty when absent). */
export function readBoot(doc: Document = document): Record<string, unknown> {
  const el = doc.getElementById("bf-boot");
  try {
    const v: unknown = JSON.parse(el?.textContent ?? "");
    return isObject(v) ? v : {};
  } catch {
    // An unrendered template (the placeholder itself) or a broken block: run on defaults.
    return {};
  }
}
