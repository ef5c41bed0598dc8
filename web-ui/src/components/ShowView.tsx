import type { ComponentChildren } from "preact";
import { css, hsv } from "../lib/color";
import { clock, percent, replyText, uptime } from "../lib/format";
import { snapshot } from "../lib/live";
import type { Health, Snapshot } from "../lib/snapshot";
import { engineStatus } from "../lib/ui";
import { FixtureCard } from "./FixtureCard";
import { VexaSummary } from "./VexaSummary";

const BANDS = ["BASS", "MIDS", "HIGHS"];

function Panel({ title, wide, children, id }: { title: string; wide?: boolean; id: string; children: ComponentChildren }) {
  return (
    <section class={`panel${wide ? " wide" : ""}`} aria-labelledby={`${id}-title`} data-panel={id}>
      <h2 id={`${id}-title`}>{title}</h2>
      {children}
    </section>
  );
}

function Meter({ label, value, tone }: { label: string; value: number; tone?: string }) {
  const v = Math.min(1, Math.max(0, value));
  return (
    <div class="meter-h" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={1} aria-valuenow={Number(v.toFixed(2))}>
      <span class="meter-label">{label}</span>
      <span class="meter-track">
        <span class="meter-fill" style={{ width: `${v * 100}%`, background: tone ?? "" }} />
      </span>
      <span class="meter-value">{percent(v)}</span>
    </div>
  );
}

function Bands({ s }: { s: Snapshot }) {
  return (
    <div class="bands">
      {BANDS.map((name, i) => {
        const level = Math.min(1, s.smoothed[i]);
        const beat = Math.min(1, Math.max(0, s.beatEnergy[i]));
        const color = css(hsv(s.beatHue[i], 0.85, 1));
        return (
          <div class={`band${beat > 0.5 ? " beat" : ""}`} key={name} data-band={name}>
            <div
              class="band-meter"
              role="meter"
              aria-label={`${name} level`}
              aria-valuemin={0}
              aria-valuemax={1}
              aria-valuenow={Number(level.toFixed(2))}
            >
              <div class="band-fill" style={{ height: `${level * 100}%`, background: color }} />
              <div class="band-beat" style={{ opacity: beat, background: color }} />
            </div>
            <div class="band-name">{name}</div>
            <div class="band-num">{level.toFixed(2)}</div>
            <div class="band-agc" title="Automatic gain control baseline: the band's mean raw level over the last 10 s">
              AGC {s.agcBaseline[i].toPrecision(3)}
            </div>
          </div>
        );
      })}
    </div>
  );
}

function Lamp({ on, label, testid }: { on: boolean; label: string; testid: string }) {
  return (
    <span class={`lamp${on ? " on" : ""}`} data-testid={testid} aria-label={`${label} ${on ? "on" : "off"}`}>
      {label}
    </span>
  );
}

function Moments({ s }: { s: Snapshot }) {
  const anyBeat = s.beatEnergy.some((b) => b > 0.5);
  return (
    <div class="moments">
      <div class="lamps">
        <Lamp on={anyBeat} label="BEAT" testid="lamp-beat" />
        <Lamp on={s.superbeat} label="SUPERBEAT" testid="lamp-superbeat" />
        <Lamp on={s.lull >= 0.99} label="LULL" testid="lamp-lull" />
      </div>
      <Meter label="Lull" value={s.lull} />
      <Meter label="Build-up" value={s.buildup} tone="#ff9f43" />
      <Meter label="Convergence" value={s.convergence} tone="#a29bfe" />
      <Meter label="Energy" value={s.combinedEnergy / 3} tone="#55efc4" />
      <div class="wash">
        <span>Wash</span>
        <span class="swatch" style={{ background: css(hsv(s.parHue, 0.85, 1)) }} />
      </div>
    </div>
  );
}

function Fixtures({ s }: { s: Snapshot }) {
  const paused = engineStatus.value.paused;
  if (!s.fixtures.length) return <p class="muted">No fixture output yet. Fixtures appear here once the show sends DMX.</p>;
  return (
    <ul class="fixtures">
      {s.fixtures.map((f) => (
        <FixtureCard key={f.key} f={f} paused={paused} />
      ))}
    </ul>
  );
}

function HealthList({ items, empty }: { items: Health[]; empty: string }) {
  if (!items.length) return <p class="muted">{empty}</p>;
  return (
    <ul class="health">
      {items.map((h, i) => (
        <li key={`${h.ip}-${i}`} class={h.responding ? "up" : "down"}>
          <span class="dot" aria-hidden="true" />
          <span class="health-name">{h.name}</span>
          {h.ip && h.ip !== h.name && <span class="muted">{h.ip}</span>}
          <span class="health-age">{replyText(h.responding, h.ageMs)}</span>
        </li>
      ))}
    </ul>
  );
}

function Hardware({ s }: { s: Snapshot }) {
  return (
    <div class="hardware">
      <h3>Art-Net nodes</h3>
      <HealthList items={s.dmx.nodes} empty={s.dmx.configured ? "No node listed." : "No nodes configured (broadcast)."} />
      <h3>Govee lights</h3>
      <HealthList items={s.govee.devices} empty={s.govee.configured ? "No device listed." : "No Govee lights configured."} />
      {s.govee.devices.length > 0 && s.goveeColors.length > 0 && (
        <div class="govee-colors">
          {s.goveeColors.map((c, i) => (
            <span key={i} class="swatch" style={{ background: css(c) }} />
          ))}
        </div>
      )}
    </div>
  );
}

function Status({ s }: { s: Snapshot }) {
  return (
    <dl class="facts">
      <dt>Uptime</dt>
      <dd data-testid="uptime">{uptime(s.uptime)}</dd>
      <dt>Show</dt>
      <dd>{s.showRunning ? (s.enginePlaying ? "playing" : "paused") : "not running"}</dd>
      <dt>Audio</dt>
      <dd>{s.audioDevice || "no input"}</dd>
      <dt>MIDI</dt>
      <dd>{s.midi.connected ? "connected" : "not connected"}</dd>
      {s.midi.lastAction && (
        <>
          <dt>Last MIDI</dt>
          <dd>{s.midi.lastAction}</dd>
        </>
      )}
      <dt>Frame</dt>
      <dd data-testid="tick">{s.tick}</dd>
    </dl>
  );
}

function Log({ s }: { s: Snapshot }) {
  return (
    <ol class="log" data-testid="event-log" aria-label="Event log, newest first">
      {s.log
        .map((l, i) => (
        <li key={`${l.timestamp}-${i}`} style={{ color: css(l.rgb) }}>
          <span class="log-time">{clock(l.timestamp)}</span> {l.message}
        </li>
        ))
        .reverse()}
    </ol>
  );
}

/** The live show: everything here is redrawn from each "state_update". */
export function ShowView() {
  const s = snapshot.value;
  if (!s) return <p class="muted waiting">Waiting for the show…</p>;
  return (
    <div class="grid">
      <Panel title="Music" id="music">
        <Bands s={s} />
        <Moments s={s} />
      </Panel>
      <Panel title="Director" id="director">
        <VexaSummary d={s.director} />
      </Panel>
      <Panel title="Status" id="status">
        <Status s={s} />
      </Panel>
      <Panel title={`Fixtures (${s.fixtures.length})`} id="fixtures" wide>
        <Fixtures s={s} />
      </Panel>
      <Panel title="Hardware" id="hardware">
        <Hardware s={s} />
      </Panel>
      <Panel title="Event log" id="log" wide>
        <Log s={s} />
      </Panel>
    </div>
  );
}
