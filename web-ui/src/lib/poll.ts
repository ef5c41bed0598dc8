// Asking a route again and again while a view is open. An ask never starts while the last one is
// still in flight: a slow route (a LAN scan that waits for another) delays the next ask instead.

export interface Poller {
  /** No ask starts after this; one in flight finishes unheeded. */
  stop: () => void;
  /** Asks at once, or right after the ask in flight; the period starts over from there. */
  now: () => void;
}

/** Runs `run` at once and then every `periodMs`, each run after the last has ended, until stopped. */
export function poll(run: () => Promise<unknown>, periodMs: number): Poller {
  let stopped = false;
  let running = false;
  let again = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const tick = async () => {
    clearTimeout(timer);
    timer = undefined;
    if (stopped) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    // The period counts from this ask's start; when it ends first, the next ask follows the answer.
    timer = setTimeout(tick, periodMs);
    try {
      await run();
    } catch {
      // A failed ask is the route's to report; the next one comes as usual.
    }
    running = false;
    if (stopped || !again) return;
    again = false;
    tick();
  };
  tick();
  return {
    stop: () => {
      stopped = true;
      clearTimeout(timer);
    },
    now: () => void tick(),
  };
}
