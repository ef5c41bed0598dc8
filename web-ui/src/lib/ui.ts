import { signal } from "@preact/signals";
import { post, type ApiResult } from "./api";
import { isObject, list, text } from "./coerce";
import type { TabId } from "./tabs";

// Page-local state shared by the views: the active tab, the one-line feedback after an action,
// the open confirmation, the output-pause status and whether the user quit the program.
export interface Feedback {
  text: string;
  level: "ok" | "error";
}

/** The answer to an action, shown beside the control that started it. */
export interface Outcome {
  text: string;
  level: "ok" | "warn" | "error";
}

export interface ConfirmRequest {
  title: string;
  body: string;
  confirmLabel: string;
  onConfirm: () => void;
}

export interface EngineStatus {
  paused: boolean;
  reason: string;
  errors: { stage: string; message: string; name: string }[];
}

export const activeTab = signal<TabId>("show");
export const feedback = signal<Feedback | null>(null);
export const confirmRequest = signal<ConfirmRequest | null>(null);
export const engineStatus = signal<EngineStatus>({ paused: false, reason: "", errors: [] });
export const quitting = signal(false);

let feedbackTimer: ReturnType<typeof setTimeout> | undefined;

export function say(textValue: string, level: Feedback["level"] = "ok"): void {
  feedback.value = { text: textValue, level };
  clearTimeout(feedbackTimer);
  feedbackTimer = setTimeout(() => (feedback.value = null), level === "error" ? 8000 : 3000);
}

/** POST to a route and report the outcome in the feedback line. */
export async function act(path: string, done: string, body: Record<string, unknown> = {}): Promise<ApiResult> {
  const r = await post(path, body);
  if (r.ok) say(done);
  else say(`${done.replace(/\.$/, "")} failed: ${r.error}`, "error");
  return r;
}

export function readEngineStatus(v: Record<string, unknown>): EngineStatus {
  return {
    paused: v.paused === true,
    reason: text(v.reason, 300),
    errors: list(v.errors)
      .slice(0, 50)
      .filter(isObject)
      .map((e) => ({ stage: text(e.stage, 40), message: text(e.message, 1000), name: text(e.name, 200) })),
  };
}
