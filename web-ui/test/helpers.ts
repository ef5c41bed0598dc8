import type { ApiResult } from "../src/lib/api";

export const XSS = "<img src=x onerror=alert(1)>";

/** A route's answer as lib/api.ts hands it over; `error` stands for a transport failure (status 0). */
export function answer(status: number, data: Record<string, unknown>, error = ""): ApiResult {
  const ok = status >= 200 && status < 300;
  return { ok, status, data, error: ok ? "" : error || (typeof data.error === "string" ? data.error : `HTTP ${status}`) };
}
