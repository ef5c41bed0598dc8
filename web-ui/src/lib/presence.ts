// Presence pings: the server pauses Vexa when nobody has touched the dashboard for a while, so the
// page tells it whenever the user does anything, on every tab. A ping goes out at once on the
// first input and then at most once per period, also during steady activity. A ping never shows
// anything and never disturbs the page: a failed one is simply lost.

export const PRESENCE_PERIOD_MS = 5000;
/** What counts as the user being there; pointer moves and scrolling by themselves do not. */
export const PRESENCE_EVENTS = ["pointerdown", "keydown", "wheel", "touchstart"] as const;

export interface PresenceDeps {
  /** Where the user's input events arrive (the document). */
  target: EventTarget;
  /** Milliseconds from a clock that does not jump (performance.now). */
  now: () => number;
  send: () => unknown;
  periodMs?: number;
}

/** A function to call on every input; it sends when the last ping is a period old or more, and says whether it did. */
export function createPinger(send: () => unknown, now: () => number, periodMs = PRESENCE_PERIOD_MS): () => boolean {
  let last: number | null = null;
  return () => {
    const t = now();
    // A clock that went back cannot keep the pings away until it catches up.
    if (last !== null && t >= last && t - last < periodMs) return false;
    last = t;
    try {
      Promise.resolve(send()).catch(() => {});
    } catch {
      // A ping that cannot be sent is dropped like an unanswered one.
    }
    return true;
  };
}

/** Listens for the user's input from now on; the returned function stops listening. */
export function startPresence(deps: PresenceDeps): () => void {
  const ping = createPinger(deps.send, deps.now, deps.periodMs);
  const onInput = () => {
    ping();
  };
  // Capturing, so that a control that stops an event's propagation still counts as input.
  const options = { capture: true, passive: true };
  for (const type of PRESENCE_EVENTS) deps.target.addEventListener(type, onInput, options);
  return () => {
    for (const type of PRESENCE_EVENTS) deps.target.removeEventListener(type, onInput, options);
  };
}
