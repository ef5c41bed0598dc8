import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { get, post, put, type ApiResult } from "../lib/api";
import { isObject } from "../lib/coerce";
import { clock, percent } from "../lib/format";
import { connectionEpoch, snapshot } from "../lib/live";
import { readMidiStatus, type MidiAction } from "../lib/midi";
import { changeOutcome } from "../lib/settings";
import {
  DELAY_MAX_MS,
  DELAY_MIN_MS,
  DELAY_STEP_MS,
  DNSSD_STATES,
  LAN_WARNINGS,
  OSC_ADDRESSES,
  OSC_BUTTON_NOTE,
  SOURCE_CHOICES,
  STRIP_FROM_MS,
  TRACKER_STATES,
  addRow,
  advanceNote,
  afterPush,
  appliedText,
  barText,
  bpmText,
  choiceLabel,
  configBody,
  countBeats,
  delayBody,
  delayOutcome,
  delaySetting,
  delayText,
  faders,
  formOf,
  isTapKey,
  lastBeatText,
  latencyText,
  leadText,
  lockText,
  phaseAt,
  reachText,
  readSettings,
  saveOutcome,
  sliderDelay,
  sourceLabel,
  stripLeft,
  stripTicks,
  trackerBpmText,
  type BeatMark,
  type CommandRow,
  type Dnssd,
  type Focused,
  type HeldDelay,
  type Listener,
  type Os2lServer,
  type ListenerForm,
  type OscServer,
  type SyncForm,
  type SyncStatus,
  type Tracker,
} from "../lib/sync";
import { confirmRequest, type Outcome } from "../lib/ui";
import { Problem, TextField } from "./Fields";
import { OutcomeLine } from "./OutcomeLine";
import { Switch, useMounted } from "./Switch";

const BEAT_DOTS = [0, 1, 2, 3];
const OFF_NOTE = "Beat sync is off for this run";
/** Arrow keys step the slider one change at a time: only the last of a quick run is written. */
const DELAY_DEBOUNCE_MS = 400;

/**
 * Moves between two pushed snapshots at the clock's tempo, so that the beat shows smoothly; each
 * snapshot puts it back on the server's phase.
 */
function Metronome({ sync }: { sync: SyncStatus }) {
  // Every push is a new object: the mark is when this one arrived.
  const mark = useMemo<BeatMark>(() => ({ phase: sync.phase, bpm: sync.bpm, locked: sync.locked, at: performance.now() }), [sync]);
  const [now, setNow] = useState(() => performance.now());
  const gliding = mark.locked && mark.bpm > 0;
  useEffect(() => {
    if (!gliding) return;
    let frame = requestAnimationFrame(function step(t) {
      setNow(t);
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [gliding]);
  const phase = phaseAt(mark, now);
  const shown = useRef({ phase, beats: 0 });
  shown.current = { phase, beats: countBeats(shown.current.beats, shown.current.phase, phase) };
  const lit = shown.current.beats % BEAT_DOTS.length;
  return (
    <div class={`metronome${mark.locked ? " locked" : ""}`} data-testid="sync-metronome" data-phase={phase.toFixed(2)} aria-hidden="true">
      <div class="beat-dots">
        {BEAT_DOTS.map((i) => (
          <span key={i} class={`beat-dot${i === lit ? " on" : ""}`} style={i === lit && mark.locked ? { opacity: 1 - 0.7 * phase } : undefined} />
        ))}
      </div>
      <span class="meter-track beat-sweep">
        <span class="meter-fill" style={{ width: `${phase * 100}%` }} />
      </span>
    </div>
  );
}

function BeatPanel({ sync }: { sync: SyncStatus | null }) {
  return (
    <section class="panel wide" aria-labelledby="sync-beat-title" data-panel="sync-beat">
      <h2 id="sync-beat-title">Beat</h2>
      {!sync && <p class="muted">Waiting for the show…</p>}
      {sync && (
        <>
          <div class="beat-head">
            <div class="beat-source">
              <span class="muted small">Beats that lead</span>
              <strong data-testid="sync-source" data-source={sync.source}>
                {sourceLabel(sync.source, sync.tracker)}
              </strong>
            </div>
            <div class="beat-bpm">
              <span class="bpm-value" data-testid="sync-bpm">
                {bpmText(sync.bpm)}
              </span>
              <span class="muted small">BPM</span>
            </div>
            <span class={sync.locked ? "state-on" : "state-off"} data-testid="sync-lock" data-locked={String(sync.locked)}>
              {lockText(sync.locked)}
            </span>
          </div>
          <Metronome sync={sync} />
          <p class="muted small" data-testid="sync-last-beat">
            {lastBeatText(sync.lastBeatAge)}
            {sync.settings && ` · beat source setting: ${choiceLabel(sync.settings.beatSource)}`}
          </p>
        </>
      )}
    </section>
  );
}

function ConfidenceMeter({ value }: { value: number }) {
  return (
    <div class="meter-h tracker-confidence" role="meter" aria-label="Confidence in the grid" aria-valuemin={0} aria-valuemax={1}
      aria-valuenow={Number(value.toFixed(2))} data-testid="tracker-confidence">
      <span class="muted">Confidence</span>
      <span class="meter-track">
        <span class="meter-fill" style={{ width: `${value * 100}%` }} />
      </span>
      <span class="meter-value">{percent(value)}</span>
    </div>
  );
}

/** The 4/4 bar, the latest grid beat's dot lit; all dim while the bar is not known. */
function BarDots({ tracker }: { tracker: Tracker }) {
  const words = barText(tracker);
  return (
    <div class="bar-dots" role="img" aria-label={words} title={words} data-testid="tracker-bar" data-bar-beat={String(tracker.barBeat)}>
      <span class="muted small">Bar</span>
      {BEAT_DOTS.map((i) => (
        <span key={i} class={`bar-dot${i + 1 === tracker.barBeat ? " on" : ""}`} />
      ))}
    </div>
  );
}

/**
 * The grid's beats above the line against the kicks heard below it, over the last seconds: when
 * they line up the lights are on time. Each snapshot places the ticks anew.
 */
function GridStrip({ tracker }: { tracker: Tracker }) {
  const grid = stripTicks(tracker.predictedMs);
  const kicks = stripTicks(tracker.heardMs);
  const seconds = -STRIP_FROM_MS / 1000;
  return (
    <div class="beat-strip-wrap">
      <div class="beat-strip" role="img" data-testid="tracker-strip"
        aria-label={`The last ${seconds} seconds: ${grid.length} grid beats above the line, ${kicks.length} kicks heard below it`}>
        <span class="strip-now" style={{ left: `${stripLeft(0)}%` }} />
        {grid.map((t, i) => (
          <span key={`g${i}`} class={`strip-tick tick-grid${t.ahead ? " ahead" : ""}`} style={{ left: `${t.left}%` }} data-testid="tracker-grid-tick" />
        ))}
        {kicks.map((t, i) => (
          <span key={`k${i}`} class="strip-tick tick-kick" style={{ left: `${t.left}%` }} data-testid="tracker-kick-tick" />
        ))}
      </div>
      <div class="strip-axis small muted" aria-hidden="true">
        <span class="strip-from">−{seconds} s</span>
        <span class="strip-now-label" style={{ left: `${stripLeft(0)}%` }}>
          now
        </span>
      </div>
      <p class="strip-legend small muted">
        <span>
          <span class="legend-tick tick-grid" aria-hidden="true" />
          grid
        </span>
        <span>
          <span class="legend-tick tick-kick" aria-hidden="true" />
          kicks
        </span>
        <span>
          <span class="legend-tick tick-grid ahead" aria-hidden="true" />
          next beat
        </span>
      </p>
    </div>
  );
}

/** The beat grid found in the music; a server without the tracker sends none, and the panel stays out. */
function TrackerPanel({ sync }: { sync: SyncStatus | null }) {
  const tracker = sync?.tracker;
  if (!tracker) return null;
  const look = TRACKER_STATES[tracker.state];
  return (
    <section class="panel full" aria-labelledby="sync-tracker-title" data-panel="sync-tracker" data-testid="tracker-panel">
      <h2 id="sync-tracker-title">Beat tracker</h2>
      <div class="tracker-head">
        <span class="tracker-bpm" data-testid="tracker-bpm">
          {trackerBpmText(tracker.bpm)}
        </span>
        <span class={`state-${look.tone}`} data-testid="tracker-state" data-state={tracker.state}>
          {look.label}
        </span>
        <BarDots tracker={tracker} />
        <ConfidenceMeter value={tracker.confidence} />
      </div>
      <GridStrip tracker={tracker} />
    </section>
  );
}

function TapPanel({ running, taps, outcome, onTap }: { running: boolean; taps: number; outcome: Outcome | null; onTap: () => void }) {
  return (
    <section class="panel" aria-labelledby="sync-tap-title" data-panel="sync-tap">
      <h2 id="sync-tap-title">Tap</h2>
      <button type="button" class="btn btn-primary btn-tap" disabled={!running} onClick={onTap} data-testid="sync-tap"
        aria-keyshortcuts="t" title={running ? "Tap each beat (or press T)" : OFF_NOTE}>
        Tap
      </button>
      <p class="muted small">
        Tap along with the beat, or press <kbd>T</kbd>. Three steady taps lock the beat; in Automatic mode the taps lead while they
        keep coming.
      </p>
      {taps > 0 && (
        <p class="small" data-testid="sync-taps">
          Taps sent: {taps}
        </p>
      )}
      <OutcomeLine outcome={outcome} testid="sync-tap-result" />
    </section>
  );
}

function Clients({ server }: { server: Os2lServer }) {
  if (!server.clients.length) {
    return (
      <p class="muted" data-testid="sync-no-clients">
        No DJ software connected
      </p>
    );
  }
  return (
    <ul class="sync-clients" data-testid="sync-clients">
      {server.clients.map((c, i) => (
        <li key={`${i}-${c.address}`} data-testid="sync-client" data-address={c.address}>
          <span class="mono">{c.address || "unknown address"}</span>
          {c.connectedAt > 0 && <span class="muted">since {clock(c.connectedAt)}</span>}
          <span class="muted" data-testid="sync-client-messages">
            {c.messages} {c.messages === 1 ? "message" : "messages"}
          </span>
        </li>
      ))}
    </ul>
  );
}

/** Whether a server listens, and where; `children` adds its counters to the facts. */
function ListenerState({ what, server, prefix, children }: { what: "OS2L" | "OSC"; server: Listener; prefix: string; children: ComponentChildren }) {
  const testid = `${prefix}-state`;
  if (!server.enabled) return <p class="muted" data-testid={testid} data-state="off">The {what} server is off (see the settings).</p>;
  if (server.error) {
    return (
      <p class="error-text" role="alert" data-testid={testid} data-state="error">
        Not listening: {server.error}
      </p>
    );
  }
  if (!server.listening) return <p class="muted" data-testid={testid} data-state="starting">Not listening yet.</p>;
  return (
    <dl class="facts" data-testid={testid} data-state="listening">
      <dt>Listening on</dt>
      <dd class="mono" data-testid={`${prefix}-address`}>
        {server.address}
      </dd>
      {children}
    </dl>
  );
}

/** Who can reach an enabled server. */
function Reach({ what, server, prefix }: { what: "OS2L" | "OSC"; server: Listener; prefix: string }) {
  if (!server.enabled) return null;
  return (
    <p class={server.lan ? "warn-text small" : "muted small"} data-testid={`${prefix}-reach`} data-lan={String(server.lan)}>
      {reachText(what, server.lan)}
    </p>
  );
}

function Announcement({ dnssd }: { dnssd: Dnssd }) {
  const look = DNSSD_STATES[dnssd.state];
  return (
    <>
      <h3>Announced on the network (DNS-SD)</h3>
      <p class="sync-dnssd small" data-testid="sync-dnssd" data-state={dnssd.state} data-tone={look.tone} data-name={dnssd.name}>
        <span class="dot" aria-hidden="true" />
        <strong>{look.label}</strong>
        <span data-testid="sync-dnssd-message">{dnssd.message}</span>
      </p>
    </>
  );
}

/**
 * A server's panel: whether it listens, its counters and who can reach it, then `more` while sync
 * runs; `children` show whatever the state.
 */
function ServerPanel<S extends Listener>(p: {
  what: "OS2L" | "OSC";
  title: string;
  sync: SyncStatus | null;
  server: S | null;
  facts: (server: S) => ComponentChildren;
  more?: (server: S) => ComponentChildren;
  children?: ComponentChildren;
}) {
  const prefix = `sync-${p.what.toLowerCase()}`;
  return (
    <section class="panel" aria-labelledby={`${prefix}-title`} data-panel={prefix}>
      <h2 id={`${prefix}-title`}>{p.title}</h2>
      {!p.sync && <p class="muted">Waiting for the show…</p>}
      {p.sync && !p.server && <p class="muted">{OFF_NOTE}.</p>}
      {p.server && (
        <>
          <ListenerState what={p.what} server={p.server} prefix={prefix}>
            {p.facts(p.server)}
          </ListenerState>
          <Reach what={p.what} server={p.server} prefix={prefix} />
          {p.more?.(p.server)}
        </>
      )}
      {p.children}
    </section>
  );
}

function Os2lPanel({ sync }: { sync: SyncStatus | null }) {
  return (
    <ServerPanel
      what="OS2L"
      title="DJ software (OS2L)"
      sync={sync}
      server={sync?.os2l ?? null}
      facts={(server) => (
        <>
          <dt>Messages</dt>
          <dd data-testid="sync-os2l-messages">{server.messages}</dd>
        </>
      )}
      more={(server) => (
        <>
          {sync?.dnssd && <Announcement dnssd={sync.dnssd} />}
          <h3>Connected</h3>
          <Clients server={server} />
          <p class="muted small" data-testid="sync-dj-beats">
            {sync?.djBeats.locked ? `Beats from the DJ software: ${bpmText(sync.djBeats.bpm)} BPM, locked` : "No beats from the DJ software lately"}
          </p>
        </>
      )}
    />
  );
}

function OscAddresses({ faderList }: { faderList: MidiAction[] }) {
  return (
    <ul class="osc-addresses" data-testid="sync-osc-addresses">
      {OSC_ADDRESSES.map((a) => (
        <li key={a.address}>
          <code class="mono">{a.address}</code>
          <span class="muted">{a.does}</span>
          {a.address.endsWith("<action>") && faderList.length > 0 && (
            <span class="muted small osc-faders" data-testid="sync-osc-faders">
              &lt;action&gt;: {faderList.map((f) => f.id).join(", ")}
            </span>
          )}
        </li>
      ))}
    </ul>
  );
}

function OscPanel({ sync, faderList }: { sync: SyncStatus | null; faderList: MidiAction[] }) {
  // A server without the OSC remote says nothing of it, running or not.
  if (sync && !sync.osc && !sync.settings?.osc) return null;
  return (
    <ServerPanel what="OSC" title="Tablet remote (OSC)" sync={sync} server={sync?.osc ?? null} facts={(server) => <OscCounters server={server} />}>
      <h3>Addresses it takes</h3>
      <OscAddresses faderList={faderList} />
      <p class="muted small">{OSC_BUTTON_NOTE}</p>
    </ServerPanel>
  );
}

function OscCounters({ server }: { server: OscServer }) {
  return (
    <>
      <dt>Packets</dt>
      <dd data-testid="sync-osc-packets">{server.packets}</dd>
      <dt>Unknown addresses</dt>
      <dd data-testid="sync-osc-unknown">{server.unknown}</dd>
      <dt>Ignored (wrong types)</dt>
      <dd data-testid="sync-osc-ignored">{server.ignored}</dd>
      <dt>Last address</dt>
      <dd class="mono" data-testid="sync-osc-last">
        {server.lastAddress || "—"}
      </dd>
    </>
  );
}

/**
 * The output delay slider. Dragging only moves the thumb; letting go writes the value, and arrow
 * keys write the last of a quick run. One write at a time, so that the server takes them in order.
 */
function DelayPanel({ sync }: { sync: SyncStatus | null }) {
  const live = delaySetting(sync);
  const output = sync?.output ?? null;
  // Under the thumb and not written yet (or on its way).
  const [draft, setDraft] = useState<number | null>(null);
  const [held, setHeld] = useState<HeldDelay | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const mounted = useMounted();
  const pointer = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const writes = useRef<{ busy: boolean; next: number | null }>({ busy: false, next: null });
  // Every push is a new object.
  useEffect(() => setHeld((h) => afterPush(h, live)), [sync]);

  const write = async (value: number) => {
    const w = writes.current;
    if (w.busy) {
      w.next = value;
      return;
    }
    w.busy = true;
    let sent = value;
    let r: ApiResult = await put("/api/sync/config", delayBody(sent));
    while (w.next !== null) {
      sent = w.next;
      w.next = null;
      r = await put("/api/sync/config", delayBody(sent));
    }
    w.busy = false;
    // A write left after the tab closed still goes; only the page has nothing to show.
    if (!mounted.current) return;
    setOutcome(delayOutcome(r));
    setHeld(r.ok && r.data.ok !== false ? { value: sent, pushes: 0 } : null);
    if (timer.current === null) setDraft(null);
  };
  const schedule = (value: number, wait: number) => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    if (wait === 0) {
      write(value);
      return;
    }
    timer.current = setTimeout(() => {
      timer.current = null;
      write(value);
    }, wait);
  };
  const read = (e: Event) => sliderDelay((e.currentTarget as HTMLInputElement).value);

  const shown = draft ?? held?.value ?? live;
  const note = live === null ? "" : advanceNote(live, output);
  return (
    <section class="panel wide" aria-labelledby="sync-delay-title" data-panel="sync-delay">
      <h2 id="sync-delay-title">Output delay</h2>
      {!sync && <p class="muted">Waiting for the show…</p>}
      {sync && shown === null && (
        <p class="muted" data-testid="sync-delay-missing">
          — (this version of the show has no output delay)
        </p>
      )}
      {sync && shown !== null && (
        <>
          <div class="delay-row">
            <input
              type="range"
              min={DELAY_MIN_MS}
              max={DELAY_MAX_MS}
              step={DELAY_STEP_MS}
              value={String(shown)}
              aria-labelledby="sync-delay-title"
              aria-valuetext={delayText(shown)}
              onPointerDown={() => (pointer.current = true)}
              onKeyDown={() => (pointer.current = false)}
              onInput={(e) => {
                const v = read(e);
                if (v !== null) setDraft(v);
                setOutcome(null);
              }}
              onChange={(e) => {
                const v = read(e);
                if (v === null) return;
                setDraft(v);
                schedule(v, pointer.current ? 0 : DELAY_DEBOUNCE_MS);
                pointer.current = false;
              }}
              data-testid="sync-delay"
            />
            <output class="delay-value" data-testid="sync-delay-value">
              {delayText(shown)}
            </output>
          </div>
          <p class="delay-facts small">
            <strong data-testid="sync-delay-applied">{appliedText(output)}</strong>
            <span data-testid="sync-delay-latency">measured output latency: {latencyText(output)}</span>
            <span data-testid="sync-delay-lead">beats fired early by {leadText(output)}</span>
          </p>
          {note && (
            <p class="warn-text small" role="status" data-testid="sync-delay-advance">
              {note}
            </p>
          )}
          <p class="muted small">
            A positive delay holds back every light (DMX and Govee) by that much, for speakers that play late: Bluetooth, Wi-Fi or
            multi-room. A negative one (an advance) fires the lights ahead of the beat; it only works while a beat clock is locked (DJ
            software over OS2L, taps, or the beat grid found in the music), by predicting the next beats.
          </p>
          <OutcomeLine outcome={outcome} testid="sync-delay-result" />
        </>
      )}
    </section>
  );
}

function FaderSelect({ value, faderList, onChange }: { value: string; faderList: MidiAction[]; onChange: (v: string) => void }) {
  const known = faderList.some((f) => f.id === value);
  return (
    <label class="field">
      <span>Fader</span>
      <select value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)} data-testid="sync-command-action">
        {!known && <option value={value}>{value || "—"}</option>}
        {faderList.map((f) => (
          <option key={f.id} value={f.id} title={f.tooltip || undefined}>
            {f.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function CommandsTable({ rows, faderList, onChange }: { rows: CommandRow[]; faderList: MidiAction[]; onChange: (rows: CommandRow[]) => void }) {
  const set = (key: number, patch: Partial<CommandRow>) => onChange(rows.map((r) => (r.key === key ? { ...r, ...patch } : r)));
  return (
    <div class="sync-commands">
      <div class="panel-head">
        <h3>Commands to faders</h3>
        <button type="button" class="btn btn-small" onClick={() => onChange(addRow(rows, faderList[0]?.id ?? ""))} data-testid="sync-command-add">
          Add command
        </button>
      </div>
      <p class="muted small">An OS2L command’s value (0–100 %) sets the fader it is mapped to.</p>
      {!rows.length && (
        <p class="muted small" data-testid="sync-no-commands">
          No command is mapped.
        </p>
      )}
      <ul class="command-list">
        {rows.map((r) => (
          <li key={r.key} class="command-row" data-testid="sync-command-row">
            <div class="command-id">
              <TextField label="Command id" value={r.id} numeric onInput={(id) => set(r.key, { id })} testid="sync-command-id" />
            </div>
            <FaderSelect value={r.action} faderList={faderList} onChange={(action) => set(r.key, { action })} />
            <button type="button" class="btn btn-small btn-ghost" onClick={() => onChange(rows.filter((x) => x.key !== r.key))}
              aria-label={`Remove command ${r.id}`} data-testid="sync-command-remove">
              Remove
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

/** A listener's switch, port and network access, as the form edits them. */
function ListenerFields(p: { label: string; value: ListenerForm; onChange: (v: ListenerForm) => void; testids: { enabled: string; port: string; lan: string } }) {
  const set = (patch: Partial<ListenerForm>) => p.onChange({ ...p.value, ...patch });
  return (
    <div class="sync-server-fields">
      <Switch label={p.label} on={p.value.enabled} pending={null} onToggle={(enabled) => set({ enabled })} testid={p.testids.enabled} />
      <div class="sync-port">
        <TextField label="Port" value={p.value.port} numeric onInput={(port) => set({ port })} testid={p.testids.port} />
      </div>
      <Switch label="Open to the network (LAN)" on={p.value.listenLan} pending={null} onToggle={(listenLan) => set({ listenLan })} testid={p.testids.lan} />
    </div>
  );
}

/** The MIDI catalog's faders, with their labels: what a command or an OSC fader address can set. */
function useFaders(): MidiAction[] {
  const [faderList, setFaders] = useState<MidiAction[]>([]);
  const mounted = useMounted();
  useEffect(() => {
    get("/api/midi/status").then((r) => {
      if (mounted.current && r.ok) setFaders(faders(readMidiStatus(r.data).actions));
    });
  }, []);
  return faderList;
}

function SettingsPanel({ faderList }: { faderList: MidiAction[] }) {
  const epoch = connectionEpoch.value;
  const [form, setForm] = useState<SyncForm | null>(null);
  const [loadError, setLoadError] = useState("");
  const [problem, setProblem] = useState("");
  const [saving, setSaving] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const mounted = useMounted();
  useEffect(() => {
    get("/api/sync").then((r) => {
      if (!mounted.current) return;
      const settings = r.ok ? readSettings(r.data.settings) : null;
      if (settings) {
        setForm(formOf(settings));
        setLoadError("");
      } else setLoadError(`Could not read the sync settings: ${r.error || "the answer has none."}`);
    });
  }, [epoch]);
  const edit = (patch: Partial<SyncForm>) => {
    if (form) setForm({ ...form, ...patch });
    setProblem("");
    setOutcome(null);
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!form || saving) return;
    const built = configBody(form, faderList.map((f) => f.id));
    setOutcome(null);
    if ("error" in built) {
      setProblem(built.error);
      return;
    }
    setProblem("");
    setSaving(true);
    const r = await put("/api/sync/config", built.body);
    if (!mounted.current) return;
    setSaving(false);
    setOutcome(saveOutcome(r));
    // The answer holds the settings as the server took them.
    const saved = r.ok && isObject(r.data.sync) ? readSettings(r.data.sync.settings) : null;
    if (saved) setForm(formOf(saved));
  };
  return (
    <section class="panel wide" aria-labelledby="sync-settings-title" data-panel="sync-settings">
      <h2 id="sync-settings-title">Settings</h2>
      {loadError && <p class="error-text" role="alert">{loadError}</p>}
      {!form && !loadError && <p class="muted">Loading…</p>}
      {form && (
        <form class="form" onSubmit={save}>
          <fieldset class="choices">
            <legend class="small muted">Beats that lead the show</legend>
            <ul class="choice-list" data-testid="sync-beat-source">
              {SOURCE_CHOICES.map((c) => (
                <li key={c.id}>
                  <label class={`choice${form.beatSource === c.id ? " checked" : ""}`}>
                    <input type="radio" name="sync-beat-source" value={c.id} checked={form.beatSource === c.id}
                      onChange={() => edit({ beatSource: c.id })} data-testid={`sync-source-${c.id}`} />
                    <span class="choice-text">
                      <span class="choice-label">{c.label}</span>
                      <span class="choice-detail">{c.detail}</span>
                    </span>
                  </label>
                </li>
              ))}
            </ul>
          </fieldset>
          <ListenerFields
            label="OS2L server for DJ software"
            value={{ enabled: form.os2lEnabled, port: form.port, listenLan: form.listenLan }}
            onChange={(v) => edit({ os2lEnabled: v.enabled, port: v.port, listenLan: v.listenLan })}
            testids={{ enabled: "sync-os2l-enabled", port: "sync-port", lan: "sync-lan" }}
          />
          {form.listenLan && <p class="warn-text small">{LAN_WARNINGS.OS2L}</p>}
          <CommandsTable rows={form.commands} faderList={faderList} onChange={(commands) => edit({ commands })} />
          {form.osc && <OscFields osc={form.osc} onChange={(osc) => edit({ osc })} />}
          <Problem text={problem} testid="sync-problem" />
          <div class="form-actions">
            <button type="submit" class="btn btn-primary" disabled={saving} data-testid="sync-save">
              {saving ? "Saving…" : "Save"}
            </button>
          </div>
          <OutcomeLine outcome={outcome} testid="sync-save-result" />
        </form>
      )}
    </section>
  );
}

function OscFields({ osc, onChange }: { osc: ListenerForm; onChange: (osc: ListenerForm) => void }) {
  return (
    <div class="sync-osc-fields">
      <h3>Tablet remote (OSC)</h3>
      <ListenerFields
        label="OSC server for a tablet or phone"
        value={osc}
        onChange={onChange}
        testids={{ enabled: "sync-osc-enabled", port: "sync-osc-port", lan: "sync-osc-lan" }}
      />
      {osc.listenLan && (
        <p class="warn-text small" data-testid="sync-osc-lan-warning">
          {LAN_WARNINGS.OSC}
        </p>
      )}
    </div>
  );
}

/** What has the keyboard's focus, for telling a tap from typing. */
function focusedOf(target: EventTarget | null): Focused | null {
  if (!(target instanceof HTMLElement)) return null;
  return { tagName: target.tagName, type: target instanceof HTMLInputElement ? target.type : undefined, isContentEditable: target.isContentEditable };
}

/**
 * The Sync tab: whose beats lead with a live metronome, Tap, the beat tracker's grid, the output
 * delay, the OS2L server with its clients and announcement, the OSC remote, and the sync settings.
 */
export function SyncTab() {
  const sync = snapshot.value?.sync ?? null;
  const faderList = useFaders();
  const running = sync?.enabled === true;
  const [taps, setTaps] = useState(0);
  const [tapOutcome, setTapOutcome] = useState<Outcome | null>(null);
  const mounted = useMounted();
  const tap = async () => {
    if (!running) return;
    // Each tap goes at once: the server times the beat when it arrives.
    const r = await post("/api/sync/tap");
    if (!mounted.current) return;
    if (r.ok) setTaps((n) => n + 1);
    setTapOutcome(r.ok ? null : changeOutcome(r, "", "Tap not taken"));
  };
  const tapRef = useRef(tap);
  tapRef.current = tap;
  // Mounted only while the tab is shown, so "t" taps only here.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (confirmRequest.value || !isTapKey(e, focusedOf(e.target))) return;
      e.preventDefault();
      tapRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div class="grid sync-tab">
      {sync && !running && (
        <p class="banner banner-warn full" role="status" data-testid="sync-off">
          {OFF_NOTE} (started with --no-sync, or still starting). The settings can still be changed; they apply at the next start.
        </p>
      )}
      <BeatPanel sync={sync} />
      <TapPanel running={running} taps={taps} outcome={tapOutcome} onTap={tap} />
      <TrackerPanel sync={sync} />
      <DelayPanel sync={sync} />
      <Os2lPanel sync={sync} />
      <OscPanel sync={sync} faderList={faderList} />
      <SettingsPanel faderList={faderList} />
    </div>
  );
}
