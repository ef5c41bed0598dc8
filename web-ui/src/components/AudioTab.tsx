import { useEffect, useRef, useState } from "preact/hooks";
import { get, post } from "../lib/api";
import {
  BANDS,
  calibrateOutcome,
  pickerEntries,
  readAudioDevices,
  readAudioHealth,
  setupHint,
  showsMacBanner,
  switchOutcome,
  type AudioDevices,
  type AudioHealth,
  type Outcome,
  type PickerEntry,
} from "../lib/audio";
import { percent } from "../lib/format";
import { link, snapshot } from "../lib/live";
import { quitting } from "../lib/ui";
import { Busy, OutcomeLine } from "./OutcomeLine";

const HEALTH_PERIOD_MS = 5000;
// Listing devices and restarting capture open the audio library; the test tone takes about 2 s.
const DEVICES_TIMEOUT_MS = 30000;
const SLOW_TIMEOUT_MS = 30000;

/** What the engine is listening to, from the live snapshot (the list's answer until it arrives). */
function CurrentDevice({ fallback }: { fallback: string }) {
  const live = snapshot.value?.audioDevice ?? "";
  return <span data-testid="audio-current">{live || fallback || "—"}</span>;
}

/** The three band levels, redrawn with every live update; only this part follows the snapshot. */
function LevelMeters() {
  const s = snapshot.value;
  if (!s) return <p class="muted">Waiting for the live link…</p>;
  return (
    <div class="audio-meters" data-testid="audio-meters">
      {BANDS.map((name, i) => {
        const v = Math.min(1, Math.max(0, s.smoothed[i]));
        return (
          <div class="meter-h" key={name} role="meter" aria-label={`${name} level`} aria-valuemin={0} aria-valuemax={1}
            aria-valuenow={Number(v.toFixed(2))} data-band={name}>
            <span class="meter-label">{name}</span>
            <span class="meter-track">
              <span class="meter-fill" style={{ width: `${v * 100}%` }} />
            </span>
            <span class="meter-value">{percent(v)}</span>
          </div>
        );
      })}
    </div>
  );
}

function MacBanner(props: {
  health: AudioHealth;
  busy: string;
  outcome: Outcome | null;
  onSnooze: (forever: boolean) => void;
  onRecheck: () => void;
}) {
  const { busy } = props;
  return (
    <div class="banner banner-warn full" role="status" data-testid="audio-mac-banner">
      <div class="banner-text">
        <strong class="banner-title">Mac audio set-up</strong>
        <span class="banner-detail">{props.health.details || "Beatforge hears nothing from your Mac's audio yet."}</span>
        <OutcomeLine outcome={props.outcome} testid="audio-mac-result" />
      </div>
      <div class="banner-actions">
        <button type="button" class="btn btn-small" disabled={busy !== ""} onClick={props.onRecheck} data-testid="audio-recheck"
          title="Looks for audio devices again; the sound pauses for a moment">
          {busy === "recheck" ? "Rechecking…" : "Recheck"}
        </button>
        <button type="button" class="btn btn-small" disabled={busy !== ""} onClick={() => props.onSnooze(false)} data-testid="audio-snooze">
          Snooze 24 h
        </button>
        <button type="button" class="btn btn-small btn-ghost" disabled={busy !== ""} onClick={() => props.onSnooze(true)} data-testid="audio-dismiss-forever">
          Don’t show again
        </button>
      </div>
    </div>
  );
}

function SetupCard({ os, busy, error, onDismiss }: { os: AudioDevices["os"]; busy: boolean; error: string; onDismiss: () => void }) {
  return (
    <section class="panel full setup-card" aria-labelledby="audio-setup-title" data-testid="audio-setup">
      <div class="panel-head">
        <h2 id="audio-setup-title">Setting up audio</h2>
        <button type="button" class="btn btn-small" disabled={busy} onClick={onDismiss} data-testid="audio-setup-dismiss">
          Got it
        </button>
      </div>
      <p class="setup-text">Pick the input that carries the music: {setupHint(os)}. Test audio proves the routing.</p>
      {error && <p class="error-text" role="alert">{error}</p>}
    </section>
  );
}

function Choice({ entry, checked, disabled, onPick }: { entry: PickerEntry; checked: boolean; disabled: boolean; onPick: () => void }) {
  return (
    <li>
      <label class={`choice${checked ? " checked" : ""}${entry.configured ? " configured" : ""}`} data-testid="audio-entry" data-selector={entry.selector}>
        <input type="radio" name="audio-input" value={entry.selector} checked={checked} disabled={disabled} onChange={onPick} />
        <span class="choice-text">
          <span class="choice-label">{entry.label}</span>
          {entry.detail && <span class="choice-detail">{entry.detail}</span>}
        </span>
        <span class="choice-tags">
          {!!entry.meta && <span class="choice-meta">{entry.meta}</span>}
          {entry.recommended && <span class="tag tag-good">Recommended</span>}
          {entry.configured && <span class={`tag ${entry.missing ? "tag-warn" : "tag-on"}`} data-testid="audio-in-use">In use</span>}
        </span>
      </label>
    </li>
  );
}

function InputPanel(props: {
  info: AudioDevices | null;
  error: string;
  loading: boolean;
  chosen: string;
  busy: string;
  outcome: Outcome | null;
  onPick: (selector: string) => void;
  onApply: () => void;
  onReload: () => void;
  onRescan: () => void;
}) {
  const { info, chosen, busy } = props;
  const entries = info ? pickerEntries(info) : [];
  const chosenEntry = entries.find((e) => e.selector === chosen);
  const same = !!info && chosen === info.backend;
  // Re-applying the setting in force only makes sense to retry an input that did not open.
  const canApply = !!chosenEntry && busy === "" && (!same || props.outcome?.level === "error");
  return (
    <section class="panel wide" aria-labelledby="audio-input-title" aria-busy={busy === "switch" || props.loading} data-panel="audio-input">
      <div class="panel-head">
        <h2 id="audio-input-title">Input</h2>
        <div class="row-actions">
          <button type="button" class="btn btn-small" disabled={props.loading || busy !== ""} onClick={props.onReload} data-testid="audio-reload">
            {props.loading ? "Loading…" : "Reload list"}
          </button>
          <button type="button" class="btn btn-small btn-ghost" disabled={busy !== ""} onClick={props.onRescan} data-testid="audio-rescan"
            title="Restarts the audio library to find devices plugged in since; the sound pauses for a moment">
            {busy === "recheck" ? "Looking…" : "Look for new devices"}
          </button>
        </div>
      </div>
      <dl class="facts">
        <dt>Listening to</dt>
        <dd>
          <CurrentDevice fallback={info?.currentDevice ?? ""} />
        </dd>
      </dl>
      {props.error && <p class="error-text" role="alert" data-testid="audio-devices-error">{props.error}</p>}
      {!info && !props.error && <p class="muted">Looking for audio inputs…</p>}
      {info && (
        <form
          class="form"
          onSubmit={(e) => {
            e.preventDefault();
            if (canApply) props.onApply();
          }}
        >
          <fieldset class="choices" disabled={busy !== ""}>
            <legend class="sr-only">Audio input</legend>
            <ul class="choice-list" data-testid="audio-picker">
              {entries.map((e) => (
                <Choice key={e.selector} entry={e} checked={e.selector === chosen} disabled={busy !== ""} onPick={() => props.onPick(e.selector)} />
              ))}
            </ul>
          </fieldset>
          {info.devices.length === 0 && <p class="muted small">The system lists no audio inputs; “Automatic” still follows a sound server’s monitor where there is one.</p>}
          <div class="form-actions">
            <button type="submit" class="btn btn-primary" disabled={!canApply} data-testid="audio-apply">
              {busy === "switch" ? "Switching…" : "Use this input"}
            </button>
            {busy === "switch" && <Busy label={`Switching to ${chosenEntry?.label ?? chosen} — the sound pauses for a moment…`} testid="audio-switching" />}
          </div>
          <OutcomeLine outcome={props.outcome} testid="audio-switch-result" />
        </form>
      )}
    </section>
  );
}

function LevelPanel({ busy, outcome, onTest }: { busy: string; outcome: Outcome | null; onTest: () => void }) {
  return (
    <section class="panel" aria-labelledby="audio-level-title" data-panel="audio-level">
      <h2 id="audio-level-title">Level</h2>
      <LevelMeters />
      <h3>Test audio</h3>
      <p class="muted small">Plays a short tone on this computer’s main output — the room hears it — and checks that the input picks it up.</p>
      <div class="form-actions">
        <button type="button" class="btn" disabled={busy !== ""} onClick={onTest} data-testid="audio-test">
          {busy === "test" ? "Testing…" : "Test audio"}
        </button>
        {busy === "test" && <Busy label="Playing the test tone and listening…" testid="audio-testing" />}
      </div>
      <OutcomeLine outcome={outcome} testid="audio-test-result" />
    </section>
  );
}

/** The Audio tab: the input picker, the live level, the test tone and the set-up hints. */
export function AudioTab() {
  const [info, setInfo] = useState<AudioDevices | null>(null);
  const [devicesError, setDevicesError] = useState("");
  const [loading, setLoading] = useState(false);
  const [chosen, setChosen] = useState("");
  // What the tab waits for ("switch", "test", "recheck", "snooze"): one at a time, as the server runs engine operations.
  const [busy, setBusy] = useState("");
  const [switchResult, setSwitchResult] = useState<Outcome | null>(null);
  const [testResult, setTestResult] = useState<Outcome | null>(null);
  const [health, setHealth] = useState<AudioHealth | null>(null);
  const [macResult, setMacResult] = useState<Outcome | null>(null);
  // null until the server has said whether the user dismissed the card.
  const [cardShown, setCardShown] = useState<boolean | null>(null);
  const [cardBusy, setCardBusy] = useState(false);
  const [cardError, setCardError] = useState("");
  const mounted = useRef(true);
  // The user's pick survives list reloads; until there is one the configured input is shown picked.
  const picked = useRef(false);

  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const showDevices = (d: AudioDevices) => {
    setInfo(d);
    setDevicesError("");
    setChosen((prev) => {
      const selectors = pickerEntries(d).map((e) => e.selector);
      return picked.current && selectors.includes(prev) ? prev : d.backend;
    });
  };

  const loadDevices = async () => {
    setLoading(true);
    const r = await get("/api/audio/devices", DEVICES_TIMEOUT_MS);
    if (!mounted.current) return;
    setLoading(false);
    if (r.ok) showDevices(readAudioDevices(r.data));
    else setDevicesError(`Could not list the audio inputs: ${r.error}`);
  };

  useEffect(() => {
    loadDevices();
    get("/api/audio/wizard-dismissed").then((r) => {
      // Without an answer the card stays away: it is a hint, not a step.
      if (mounted.current) setCardShown(r.ok && r.data.dismissed !== true);
    });
  }, []);

  // Mounted only while the tab is shown; hidden page windows are not polled either.
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      if (stopped) return;
      if (!document.hidden && link.value !== "lost" && !quitting.value) {
        const r = await get("/api/mac-audio/health");
        if (stopped) return;
        if (r.ok) setHealth(readAudioHealth(r.data));
      }
      timer = setTimeout(poll, HEALTH_PERIOD_MS);
    };
    poll();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, []);

  const pick = (selector: string) => {
    picked.current = true;
    setChosen(selector);
    setSwitchResult(null);
  };

  const apply = async () => {
    if (!info || busy) return;
    const selector = chosen;
    setBusy("switch");
    setSwitchResult(null);
    const r = await post("/api/audio/backend", { backend: selector }, SLOW_TIMEOUT_MS);
    if (!mounted.current) return;
    setBusy("");
    setSwitchResult(switchOutcome(r));
    // "saved" means the config holds the new selector even though the input did not open.
    if (r.ok || r.data.status === "saved") {
      const device = typeof r.data.device_name === "string" ? r.data.device_name : info.currentDevice;
      picked.current = false;
      showDevices({ ...info, backend: selector, currentDevice: device });
      loadDevices();
    }
  };

  const test = async () => {
    if (busy) return;
    setBusy("test");
    setTestResult(null);
    const r = await post("/api/mac-audio/calibrate", null, SLOW_TIMEOUT_MS);
    if (!mounted.current) return;
    setBusy("");
    setTestResult(calibrateOutcome(r));
  };

  // Restarting the audio library finds devices plugged in since; the answer is the new health.
  const recheck = async (report: (o: Outcome | null) => void) => {
    if (busy) return;
    setBusy("recheck");
    report(null);
    const r = await post("/api/mac-audio/refresh-devices", null, SLOW_TIMEOUT_MS);
    if (!mounted.current) return;
    setBusy("");
    if (!r.ok) {
      report({ text: `Could not look for devices: ${r.error}`, level: "error" });
      return;
    }
    setHealth(readAudioHealth(r.data));
    await loadDevices();
    if (mounted.current) report({ text: "Device list checked again.", level: "ok" });
  };

  const snooze = async (forever: boolean) => {
    if (busy) return;
    setBusy("snooze");
    setMacResult(null);
    const r = await post("/api/mac-audio/snooze", forever ? { forever: true } : { hours: 24 });
    if (!mounted.current) return;
    setBusy("");
    if (r.ok) setHealth((h) => (h ? { ...h, snoozed: true, dismissForever: h.dismissForever || forever } : h));
    else setMacResult({ text: `Not saved: ${r.error}`, level: "error" });
  };

  const dismissCard = async () => {
    setCardBusy(true);
    setCardError("");
    const r = await post("/api/audio/wizard-dismissed", { dismissed: true });
    if (!mounted.current) return;
    setCardBusy(false);
    if (r.ok) setCardShown(false);
    else setCardError(`Could not save: ${r.error}`);
  };

  // The data- attributes tell when the answers that decide the hints have arrived.
  return (
    <div class="grid audio" data-health={health ? health.status : "unknown"} data-setup={cardShown === null ? "unknown" : cardShown ? "shown" : "hidden"}>
      {showsMacBanner(health) && health && (
        <MacBanner health={health} busy={busy} outcome={macResult} onSnooze={snooze} onRecheck={() => recheck(setMacResult)} />
      )}
      {cardShown && <SetupCard os={info?.os ?? "linux"} busy={cardBusy} error={cardError} onDismiss={dismissCard} />}
      <InputPanel
        info={info}
        error={devicesError}
        loading={loading}
        chosen={chosen}
        busy={busy}
        outcome={switchResult}
        onPick={pick}
        onApply={apply}
        onReload={loadDevices}
        onRescan={() => recheck(setSwitchResult)}
      />
      <LevelPanel busy={busy} outcome={testResult} onTest={test} />
    </div>
  );
}
