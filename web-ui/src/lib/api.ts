import { isObject, text } from "./coerce";

// Calls to the dashboard's REST API. Every answer is JSON; failures carry an `error` text.
export interface ApiResult {
  ok: boolean;
  status: number;
  data: Record<string, unknown>;
  error: string;
}

const TIMEOUT_MS = 8000;

async function call(method: "GET" | "POST" | "PUT" | "DELETE", path: string, body?: Record<string, unknown>, timeoutMs = TIMEOUT_MS): Promise<ApiResult> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const res = await fetch(path, {
      method,
      headers: body ? { "Content-Type": "application/json", Accept: "application/json" } : { Accept: "application/json" },
      body: body ? JSON.stringify(body) : undefined,
      credentials: "same-origin",
      cache: "no-store",
      signal: ctl.signal,
    });
    let data: Record<string, unknown> = {};
    try {
      const parsed: unknown = await res.json();
      data = isObject(parsed) ? parsed : { value: parsed };
    } catch {
      data = {};
    }
    const error = res.ok ? "" : text(data.error, 500) || `HTTP ${res.status}`;
    return { ok: res.ok, status: res.status, data, error };
  } catch (e) {
    const aborted = e instanceof DOMException && e.name === "AbortError";
    return { ok: false, status: 0, data: {}, error: aborted ? "The server did not answer in time." : "The server cannot be reached." };
  } finally {
    clearTimeout(timer);
  }
}

/** Slow routes (device scans) pass a longer `timeoutMs`. */
export const get = (path: string, timeoutMs = TIMEOUT_MS) => call("GET", path, undefined, timeoutMs);
/** `body` null sends no body; slow routes (a capture restart, a test tone) pass a longer `timeoutMs`. */
export const post = (path: string, body: Record<string, unknown> | null = {}, timeoutMs = TIMEOUT_MS) =>
  call("POST", path, body ?? undefined, timeoutMs);
export const put = (path: string, body: Record<string, unknown> = {}, timeoutMs = TIMEOUT_MS) => call("PUT", path, body, timeoutMs);
// A DELETE names its target in the path; it sends a body only when one is given.
export const del = (path: string, body?: Record<string, unknown>, timeoutMs = TIMEOUT_MS) => call("DELETE", path, body, timeoutMs);
