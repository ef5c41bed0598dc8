import { link, snapshot, updatesPerSecond } from "../lib/live";
import { uptime } from "../lib/format";
import { quitting } from "../lib/ui";
import { Logo } from "./Logo";

const LINK_TEXT = {
  connecting: "Connecting…",
  live: "Live",
  stalled: "No updates",
  lost: "Connection lost — reconnecting…",
};

export function Header({ brand, tagline, version, earlyAccess }: { brand: string; tagline: string; version: string; earlyAccess: boolean }) {
  const s = snapshot.value;
  const l = quitting.value ? "lost" : link.value;
  return (
    <header class="top">
      <div class="brand">
        <Logo rows={s?.logo ?? []} brand={brand} />
        <div class="brand-text">
          {tagline && <span class="tagline">{tagline}</span>}
          <span class="version">
            v{version}
            {earlyAccess && <span class="badge">Early Access</span>}
          </span>
        </div>
      </div>
      <div class="top-status">
        <span class={`link link-${l}`} role="status" data-testid="link" data-link={l}>
          <span class="dot" aria-hidden="true" />
          {quitting.value ? "Beatforge has quit" : LINK_TEXT[l]}
          {l === "live" && <span class="rate"> · {updatesPerSecond.value.toFixed(0)}/s</span>}
        </span>
        {s && (
          <span class={`engine ${s.enginePlaying ? "playing" : "paused"}`} data-testid="engine-state">
            {s.enginePlaying ? "PLAYING" : "PAUSED"}
          </span>
        )}
        {s && <span class="uptime">up {uptime(s.uptime)}</span>}
      </div>
    </header>
  );
}
