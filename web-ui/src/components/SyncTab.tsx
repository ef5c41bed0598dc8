import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { get, post, put } from "../lib/api";
import { isObject } from "../lib/coerce";
import { clock } from "../lib/format";
import { connectionEpoch, snapshot } from "../lib/live";
import { readMidiStatus, type MidiAction } from "../lib/midi";
import { changeOutcome } from "../lib/settings";
import {
  SOURCE_CHOICES,
  SOURCE_LABELS,
  addRow,
  bpmText,
  choiceLabel,
  configBody,
  countBeats,
  faders,
  formOf,
  isTapKey,
  lastBeatText,
  lockText,
  phaseAt,
  readSettings,
  saveOutcome,
  type BeatMark,
  type CommandRow,
  type Focused,
  type Os2lServer,
  type SyncForm,
  type SyncStatus,
} from "../lib/sync";
import { confirmRequest, type Outcome } from "../lib/ui";
import { Problem, TextField } from "./Fields";
import { OutcomeLine } from "./OutcomeLine";
import { Switch, useMounted } from "./Switch";

const BEAT_DOTS = [0, 1, 2, 3];
const OFF_NOTE = "Beat sync is off for this run";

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
                {SOURCE_LABELS[sync.source]}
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

function ServerState({ server }: { server: Os2lServer }) {
  if (!server.enabled) return <p class="muted" data-testid="sync-os2l-state" data-state="off">The OS2L server is off (see the settings).</p>;
  if (server.error) {
    return (
      <p class="error-text" role="alert" data-testid="sync-os2l-state" data-state="error">
        Not listening: {server.error}
      </p>
    );
  }
  if (!server.listening) return <p class="muted" data-testid="sync-os2l-state" data-state="starting">Not listening yet.</p>;
  return (
    <dl class="facts" data-testid="sync-os2l-state" data-state="listening">
      <dt>Listening on</dt>
      <dd class="mono" data-testid="sync-os2l-address">
        {server.address}
      </dd>
      <dt>Messages</dt>
      <dd data-testid="sync-os2l-messages">{server.messages}</dd>
    </dl>
  );
}

function Os2lPanel({ sync }: { sync: SyncStatus | null }) {
  const server = sync?.os2l ?? null;
  return (
    <section class="panel" aria-labelledby="sync-os2l-title" data-panel="sync-os2l">
      <h2 id="sync-os2l-title">DJ software (OS2L)</h2>
      {!sync && <p class="muted">Waiting for the show…</p>}
      {sync && !server && <p class="muted">{OFF_NOTE}.</p>}
      {server && (
        <>
          <ServerState server={server} />
          {server.enabled && (
            <p class={server.lan ? "warn-text small" : "muted small"} data-testid="sync-os2l-reach" data-lan={String(server.lan)}>
              {server.lan ? "Open to your network (LAN): DJ software on other computers can connect." : "Only this computer can connect."}
            </p>
          )}
          <h3>Connected</h3>
          <Clients server={server} />
          <p class="muted small" data-testid="sync-dj-beats">
            {sync?.djBeats.locked ? `Beats from the DJ software: ${bpmText(sync.djBeats.bpm)} BPM, locked` : "No beats from the DJ software lately"}
          </p>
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

function SettingsPanel() {
  const epoch = connectionEpoch.value;
  const [form, setForm] = useState<SyncForm | null>(null);
  const [loadError, setLoadError] = useState("");
  const [faderList, setFaders] = useState<MidiAction[]>([]);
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
  // The command table offers the MIDI catalog's faders, with their labels.
  useEffect(() => {
    get("/api/midi/status").then((r) => {
      if (mounted.current && r.ok) setFaders(faders(readMidiStatus(r.data).actions));
    });
  }, []);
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
          <div class="sync-server-fields">
            <Switch label="OS2L server for DJ software" on={form.os2lEnabled} pending={null} onToggle={(on) => edit({ os2lEnabled: on })} testid="sync-os2l-enabled" />
            <div class="sync-port">
              <TextField label="Port" value={form.port} numeric onInput={(port) => edit({ port })} testid="sync-port" />
            </div>
            <Switch label="Open to the network (LAN)" on={form.listenLan} pending={null} onToggle={(on) => edit({ listenLan: on })} testid="sync-lan" />
          </div>
          {form.listenLan && <p class="warn-text small">DJ software on any computer of your network will be able to connect and drive the show.</p>}
          <CommandsTable rows={form.commands} faderList={faderList} onChange={(commands) => edit({ commands })} />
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

/** What has the keyboard's focus, for telling a tap from typing. */
function focusedOf(target: EventTarget | null): Focused | null {
  if (!(target instanceof HTMLElement)) return null;
  return { tagName: target.tagName, type: target instanceof HTMLInputElement ? target.type : undefined, isContentEditable: target.isContentEditable };
}

/** The Sync tab: whose beats lead with a live metronome, Tap, the OS2L server and its clients, and the sync settings. */
export function SyncTab() {
  const sync = snapshot.value?.sync ?? null;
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
      <Os2lPanel sync={sync} />
      <SettingsPanel />
    </div>
  );
}
