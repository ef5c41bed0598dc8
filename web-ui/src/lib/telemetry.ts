import { effect, signal } from "@preact/signals";
import type { ApiResult } from "./api";
import { bool, isObject, text } from "./coerce";
import { TABS } from "./tabs";
import { activeTab } from "./ui";

// The page's own usage events and script errors, passed to the server, which sends them on only
// for a user who opted in. The page adds its own limits: nothing once the user has declined, a
// few posts per page load at most, and no retries. Telemetry never shows anything to the user
// and never disturbs the page.

export interface TelemetryChoice {
  enabled: boolean;
  hasMadeChoice: boolean;
}

/** The user's answer as the server holds it; null until known. The Settings tab writes the answers given there. */
export const telemetryChoice = signal<TelemetryChoice | null>(null);

export function readTelemetryChoice(raw: unknown): TelemetryChoice {
  const d = isObject(raw) ? raw : {};
  return { enabled: bool(d.enabled), hasMadeChoice: bool(d.has_made_choice) };
}

export type Forwarding = "wait" | "on" | "off";

/** Forwarding waits for the answer, and is off only for a user who said no. */
export function forwarding(c: TelemetryChoice | null): Forwarding {
  if (!c) return "wait";
  return c.hasMadeChoice && !c.enabled ? "off" : "on";
}

export const MAX_POSTS = 10;
const MAX_FRAMES = 50;

export interface Frame {
  function: string;
  filename: string;
  lineno: number;
  colno: number;
  in_app: boolean;
}

export interface ExceptionReport {
  name: string;
  message: string;
  source: string;
  line: number | null;
  column: number | null;
  active_tab: string;
  frames: Frame[];
}

// Chromium's "    at fn (url:line:col)", or "    at url:line:col" for an anonymous function.
const FRAME = /^\s*at (?:(.*?) \()?(.*):(\d+):(\d+)\)?\s*$/;

/**
 * The page's own address carries the server's host and port; a frame keeps only its path. Code
 * run by eval is named by its origin, "eval at fn (url:l:c), <anonymous>": only the last part stays.
 */
function localPath(url: string, origin: string): string {
  const file = url.startsWith("eval at ") ? url.slice(url.lastIndexOf(", ") + 2) : url;
  return origin && file.startsWith(`${origin}/`) ? file.slice(origin.length) : file;
}

/** The stack frames of an Error's `stack`, innermost first; lines that are not frames are skipped. */
export function parseStack(stack: unknown, origin = ""): Frame[] {
  if (typeof stack !== "string") return [];
  const frames: Frame[] = [];
  for (const line of stack.split("\n")) {
    const m = FRAME.exec(line);
    if (!m) continue;
    frames.push({
      function: text(m[1], 200) || "<anonymous>",
      filename: text(localPath(m[2], origin), 500),
      lineno: Number(m[3]),
      colno: Number(m[4]),
      in_app: true,
    });
    if (frames.length === MAX_FRAMES) break;
  }
  return frames;
}

function wholeOrNull(v: unknown): number | null {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : null;
}

interface ErrorLike {
  name?: unknown;
  message?: unknown;
  stack?: unknown;
}

function errorLike(v: unknown): ErrorLike | null {
  return typeof v === "object" && v !== null ? (v as ErrorLike) : null;
}

/** A report of a window "error" event (an ErrorEvent's fields). */
export function errorEventReport(
  ev: { message?: unknown; filename?: unknown; lineno?: unknown; colno?: unknown; error?: unknown },
  tab: string,
  origin = "",
): ExceptionReport {
  const err = errorLike(ev.error);
  return {
    name: text(err?.name, 200) || "Error",
    message: text(err?.message, 1000) || text(ev.message, 1000),
    source: text(localPath(text(ev.filename, 2000), origin), 500),
    line: wholeOrNull(ev.lineno),
    column: wholeOrNull(ev.colno),
    active_tab: tab,
    frames: parseStack(err?.stack, origin),
  };
}

/** A report of an "unhandledrejection": its reason, where it came from when the reason is an Error. */
export function rejectionReport(reason: unknown, tab: string, origin = ""): ExceptionReport {
  const err = reason instanceof Error || (isObject(reason) && typeof reason.message === "string") ? errorLike(reason) : null;
  const frames = parseStack(err?.stack, origin);
  let message = "";
  try {
    message = err ? text(err.message, 1000) : text(String(reason), 1000);
  } catch {
    // A reason whose conversion to text throws is reported without a message.
  }
  return {
    name: text(err?.name, 200) || "UnhandledRejection",
    message,
    source: frames[0]?.filename ?? "",
    line: frames[0]?.lineno ?? null,
    column: frames[0]?.colno ?? null,
    active_tab: tab,
    frames,
  };
}

type Post = [path: string, body: Record<string, unknown>];
export type Send = (path: string, body: Record<string, unknown>) => Promise<unknown>;

export interface Forwarder {
  tabSwitched(tab: string): void;
  exception(report: ExceptionReport): void;
  /** Called with the user's answer whenever it becomes known or changes. */
  choose(choice: TelemetryChoice | null): void;
  /** Posts made so far. */
  readonly sent: number;
}

/**
 * Decides what the page posts. Until the answer is known, reports wait (no more than the page may
 * send at all); a "no" drops them. Each post counts against the limit whether or not it arrives.
 */
export function createForwarder(send: Send, limit = MAX_POSTS): Forwarder {
  let state: Forwarding = "wait";
  let sent = 0;
  let waiting: Post[] = [];
  const tabs = new Set<string>(TABS.map((t) => t.id));

  const deliver = ([path, body]: Post) => {
    if (sent >= limit) return;
    sent++;
    try {
      send(path, body).catch(() => {});
    } catch {
      // A failing post is dropped like an unanswered one.
    }
  };
  const offer = (p: Post) => {
    if (state === "on") deliver(p);
    else if (state === "wait" && waiting.length < limit) waiting.push(p);
  };

  return {
    tabSwitched(tab) {
      if (tabs.has(tab)) offer(["/api/telemetry/event", { event: "nav.tab_switched", properties: { tab } }]);
    },
    exception(report) {
      offer(["/api/telemetry/exception", { ...report }]);
    },
    choose(choice) {
      state = forwarding(choice);
      const held = waiting;
      waiting = state === "wait" ? held : [];
      if (state === "on") held.forEach(deliver);
    },
    get sent() {
      return sent;
    },
  };
}

export interface TelemetryDeps {
  /** Where the page's "error" and "unhandledrejection" events fire (the window). */
  target: EventTarget;
  origin: string;
  /** Asks the server for the user's answer (GET /api/settings/telemetry). */
  load: () => Promise<ApiResult>;
  send: Send;
  /** Told how forwarding stands whenever that changes. */
  onForwarding?: (f: Forwarding) => void;
}

/** Starts forwarding for this page load; the returned function stops it. */
export function startTelemetry(deps: TelemetryDeps): () => void {
  const fwd = createForwarder(deps.send);
  // A report raised while one is being handled would come from the handling itself.
  let handling = false;
  const guarded = (report: () => ExceptionReport) => {
    if (handling) return;
    handling = true;
    try {
      fwd.exception(report());
    } catch {
      // Telemetry never adds an error of its own.
    } finally {
      handling = false;
    }
  };
  const onError = (ev: Event) => guarded(() => errorEventReport(ev as ErrorEvent, activeTab.peek(), deps.origin));
  const onRejection = (ev: Event) =>
    guarded(() => rejectionReport((ev as PromiseRejectionEvent).reason, activeTab.peek(), deps.origin));
  deps.target.addEventListener("error", onError);
  deps.target.addEventListener("unhandledrejection", onRejection);

  const stopChoice = effect(() => {
    const choice = telemetryChoice.value;
    fwd.choose(choice);
    deps.onForwarding?.(forwarding(choice));
  });
  let shown = activeTab.peek();
  const stopTabs = effect(() => {
    const tab = activeTab.value;
    if (tab === shown) return;
    shown = tab;
    fwd.tabSwitched(tab);
  });

  deps
    .load()
    .then((r) => {
      // An answer the Settings tab got in the meantime is as new as this one.
      if (r.ok && telemetryChoice.peek() === null) telemetryChoice.value = readTelemetryChoice(r.data);
    })
    .catch(() => {});

  return () => {
    deps.target.removeEventListener("error", onError);
    deps.target.removeEventListener("unhandledrejection", onRejection);
    stopChoice();
    stopTabs();
  };
}
