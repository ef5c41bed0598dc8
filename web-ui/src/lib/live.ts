import { signal } from "@preact/signals";
import { io, type Socket } from "socket.io-client";
import type { RestartMark } from "./dmx";
import { readSnapshot, type Snapshot } from "./snapshot";

// The live connection: the server pushes "state_update" about ten times a second. The client
// reconnects by itself (also after the server restarts); a silent connection counts as stalled.
export type Link = "connecting" | "live" | "stalled" | "lost";

export const snapshot = signal<Snapshot | null>(null);
export const link = signal<Link>("connecting");
export const updatesPerSecond = signal(0);
/** Bumped on every (re)connection so that views can refresh what they fetch once. */
export const connectionEpoch = signal(0);

/** Now, as the show counts it: a restart asked for now is over once the show has run for less. */
export function markRestart(): RestartMark {
  return { at: snapshot.value?.uptime ?? null };
}

const STALL_MS = 2000;
const RATE_WINDOW_MS = 2000;

let socket: Socket | null = null;
const arrivals: number[] = [];
let lastUpdate = 0;

function onUpdate(payload: unknown) {
  const now = performance.now();
  lastUpdate = now;
  arrivals.push(now);
  while (arrivals.length && now - arrivals[0] > RATE_WINDOW_MS) arrivals.shift();
  try {
    snapshot.value = readSnapshot(payload);
  } catch {
    // A payload the reader cannot take is skipped; the next one replaces it.
    return;
  }
  if (link.value !== "live") link.value = "live";
}

function watchdog() {
  const now = performance.now();
  while (arrivals.length && now - arrivals[0] > RATE_WINDOW_MS) arrivals.shift();
  updatesPerSecond.value = arrivals.length / (RATE_WINDOW_MS / 1000);
  if (link.value === "live" && now - lastUpdate > STALL_MS) link.value = "stalled";
}

export function connect(): void {
  if (socket) return;
  socket = io({ reconnectionDelay: 500, reconnectionDelayMax: 2000, timeout: 5000 });
  socket.on("connect", () => {
    lastUpdate = performance.now();
    connectionEpoch.value++;
  });
  socket.on("disconnect", () => {
    link.value = "lost";
  });
  socket.on("connect_error", () => {
    link.value = "lost";
  });
  socket.on("state_update", onUpdate);
  setInterval(watchdog, 250);
}
