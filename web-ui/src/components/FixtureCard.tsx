import { css } from "../lib/color";
import { litColor, type FixtureView } from "../lib/fixtures";
import { percent } from "../lib/format";

/** The fixture's light in its live colour at its dimmer level; dark with no live output. */
export function FixtureLight({ f }: { f: FixtureView | null }) {
  if (!f) return <div class="fixture-light dark" data-lit="no" aria-label="no live output" />;
  const lit = litColor(f);
  const glow = css(lit);
  return (
    <div
      class="fixture-light"
      data-lit={lit.some((c) => c > 0) ? "yes" : "no"}
      style={{ background: glow, boxShadow: `0 0 ${Math.round(4 + 14 * f.dimmer)}px ${glow}` }}
    />
  );
}

/** "dim 80%", or that the fixture has no dimmer channel. */
export function dimmerText(f: FixtureView): string {
  return f.hasDimmer ? `dim ${percent(f.dimmer)}` : "no dimmer";
}

/** Every channel value of the live output, for a tooltip. */
export function channelValues(f: FixtureView): string {
  return f.channels.map(([k, v]) => `${k} ${v}`).join(", ");
}

/** One fixture of the live show: its light, name, role, dimmer and, for movers, where it points. */
export function FixtureCard({ f, paused }: { f: FixtureView; paused: boolean }) {
  return (
    <li class={`fixture${paused ? " paused" : ""}`} data-fixture={f.key} title={channelValues(f)}>
      <FixtureLight f={f} />
      <div class="fixture-body">
        <div class="fixture-name">{f.name}</div>
        <div class="fixture-meta">
          {f.role && <span class="tag">{f.role}</span>}
          <span>{dimmerText(f)}</span>
        </div>
      </div>
      {(f.pan !== null || f.tilt !== null) && (
        <div class="pantilt" aria-label={`pan ${percent(f.pan ?? 0.5)}, tilt ${percent(f.tilt ?? 0.5)}`}>
          <span class="pt-dot" style={{ left: `${(f.pan ?? 0.5) * 100}%`, top: `${(f.tilt ?? 0.5) * 100}%` }} />
        </div>
      )}
    </li>
  );
}
