import { useEffect, useRef, useState } from "preact/hooks";
import { del, get, post, put, type ApiResult } from "../lib/api";
import {
  IDLE_ENV,
  activationOutcome,
  durationLabel,
  formatParam,
  gauges,
  idleChoices,
  keyLine,
  marathonLabel,
  readDirectorConfig,
  readIdleThreshold,
  readPersonalities,
  sliderValue,
  thresholdOutcome,
  type DirectorConfig,
  type DirectorState,
  type Gauge,
  type IdleThreshold,
  type Personality,
} from "../lib/director";
import { clock } from "../lib/format";
import { snapshot } from "../lib/live";
import { changeOutcome } from "../lib/settings";
import type { Outcome } from "../lib/ui";
import { OutcomeLine } from "./OutcomeLine";
import { Switch, useMounted, useToggle } from "./Switch";
import { SettingsLink, VexaSummary } from "./VexaSummary";

const CONFIG = "/api/director/config";
const OVERRIDE = "/api/director/override";

/** Runs one request at a time for a control and keeps its answer as an outcome line. */
function useAction() {
  const [busy, setBusy] = useState("");
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const mounted = useMounted();
  /** `describe` turns the answer into the line to show; null shows none. */
  const run = async (name: string, call: () => Promise<ApiResult>, describe: (r: ApiResult) => Outcome | null): Promise<ApiResult | null> => {
    if (busy) return null;
    setBusy(name);
    setOutcome(null);
    const r = await call();
    if (!mounted.current) return null;
    setBusy("");
    setOutcome(describe(r));
    return r;
  };
  return { busy, outcome, run };
}

const failureOnly = (failed: string) => (r: ApiResult) => (r.ok ? null : changeOutcome(r, "", failed));

function IdleBanner() {
  const { busy, outcome, run } = useAction();
  const resume = () => run("resume", () => post("/api/director/resume", null), failureOnly("Could not resume"));
  return (
    <div class="banner banner-warn full" role="status" data-testid="director-idle-banner">
      <div class="banner-text">
        <strong class="banner-title">Vexa paused — nobody touched the dashboard for a while</strong>
        <OutcomeLine outcome={outcome} testid="director-resume-result" />
      </div>
      <div class="banner-actions">
        <button type="button" class="btn btn-small btn-primary" disabled={busy !== ""} onClick={resume} data-testid="director-resume">
          {busy ? "Resuming…" : "Resume"}
        </button>
      </div>
    </div>
  );
}

function Marathon({ until }: { until: number }) {
  const { busy, outcome, run } = useAction();
  const label = marathonLabel(until, Date.now() / 1000);
  const set = (enabled: boolean) =>
    run(enabled ? "start" : "end", () => post("/api/director/marathon", { enabled }), (r) => {
      if (!r.ok) return changeOutcome(r, "", "Not changed");
      const end = typeof r.data.marathon_until === "number" ? r.data.marathon_until : 0;
      return { text: enabled && end > 0 ? `Marathon mode on until ${clock(end, false)}.` : "Marathon mode ended.", level: "ok" };
    });
  return (
    <div class="form" data-testid="director-marathon" data-active={label ? "yes" : "no"}>
      <p class="muted small">Marathon mode keeps Vexa running for 12 hours without the idle pause.</p>
      <div class="form-actions">
        {label ? (
          <>
            <span class="state-on" data-testid="director-marathon-until">{label}</span>
            <button type="button" class="btn btn-small" disabled={busy !== ""} onClick={() => set(false)} data-testid="director-marathon-end">
              End marathon
            </button>
          </>
        ) : (
          <button type="button" class="btn" disabled={busy !== ""} onClick={() => set(true)} data-testid="director-marathon-start">
            Marathon mode (12 h)
          </button>
        )}
      </div>
      <OutcomeLine outcome={outcome} testid="director-marathon-result" />
    </div>
  );
}

function IdleThresholdField() {
  const [t, setT] = useState<IdleThreshold | null>(null);
  const [loadError, setLoadError] = useState("");
  const [pending, setPending] = useState<number | null>(null);
  const { outcome, run } = useAction();
  const mounted = useMounted();
  useEffect(() => {
    get("/api/director/idle-threshold").then((r) => {
      if (!mounted.current) return;
      if (r.ok) setT(readIdleThreshold(r.data));
      else setLoadError(`Could not read the idle pause setting: ${r.error}`);
    });
  }, []);
  const choose = async (seconds: number) => {
    setPending(seconds);
    const r = await run("save", () => put("/api/director/idle-threshold", { seconds }), thresholdOutcome);
    if (!mounted.current) return;
    setPending(null);
    if (r?.ok) setT((old) => old && { ...old, seconds: typeof r.data.seconds === "number" ? r.data.seconds : seconds });
  };
  const overridden = t?.envOverride ?? null;
  const shown = pending ?? t?.seconds ?? null;
  return (
    <div class="form" data-testid="director-idle" data-loaded={t ? "yes" : "no"}>
      <label class="field">
        <span>Pause Vexa when nobody touches the dashboard for</span>
        <select
          value={shown === null ? "" : String(shown)}
          disabled={!t || overridden !== null || pending !== null}
          onChange={(e) => choose(Number((e.currentTarget as HTMLSelectElement).value))}
          data-testid="director-idle-select"
        >
          {shown === null && <option value="">—</option>}
          {t && idleChoices(t).map((c) => (
            <option key={c.value} value={String(c.value)}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      {overridden !== null && (
        <p class="muted small" data-testid="director-idle-env">
          Set by the environment variable {IDLE_ENV} ({durationLabel(overridden)}); change it there.
        </p>
      )}
      {loadError && <p class="error-text" role="alert">{loadError}</p>}
      <OutcomeLine outcome={outcome} testid="director-idle-result" />
    </div>
  );
}

function ControlsPanel({ until }: { until: number }) {
  const [config, setConfig] = useState<DirectorConfig | null>(null);
  const [loadError, setLoadError] = useState("");
  // The typed model while it differs from the saved one; null shows the saved one.
  const [model, setModel] = useState<string | null>(null);
  const saveModel = useAction();
  const mounted = useMounted();
  const load = async () => {
    const r = await get(CONFIG);
    if (!mounted.current) return;
    if (r.ok) {
      setConfig(readDirectorConfig(r.data));
      setLoadError("");
    } else setLoadError(`Could not read Vexa's settings: ${r.error}`);
  };
  useEffect(() => {
    load();
  }, []);
  const power = useToggle(
    (on) => put(CONFIG, { enabled: on }),
    (on) => {
      setConfig((c) => c && { ...c, enabled: on });
      load();
    },
  );
  const typed = model ?? config?.model ?? "";
  const save = async (e: Event) => {
    e.preventDefault();
    const r = await saveModel.run("save", () => put(CONFIG, { model: typed.trim() }), (r) => changeOutcome(r, "Model saved.", "Not saved"));
    if (!r?.ok) return;
    setModel(null);
    await load();
  };
  const key = config ? keyLine(config) : null;
  return (
    <section class="panel" aria-labelledby="director-controls-title" data-panel="director-controls" data-loaded={config ? "yes" : "no"}>
      <h2 id="director-controls-title">Controls</h2>
      {loadError && <p class="error-text" role="alert">{loadError}</p>}
      <Switch label="Vexa directs the show" on={config ? config.enabled : null} pending={power.pending} onToggle={power.toggle} testid="director-switch" />
      <OutcomeLine outcome={power.outcome} testid="director-switch-result" />
      {config && (
        <p class="small" data-testid="director-key" data-set={String(config.hasApiKey)}>
          {key ?? (
            <span class="warn-text">
              No API key — add one in <SettingsLink />
            </span>
          )}
        </p>
      )}
      <form class="form" onSubmit={save}>
        <label class="field">
          <span>Model</span>
          <input
            type="text"
            class="mono"
            value={typed}
            disabled={!config}
            spellcheck={false}
            autocomplete="off"
            onInput={(e) => setModel((e.currentTarget as HTMLInputElement).value)}
            data-testid="director-model"
          />
        </label>
        <div class="form-actions">
          <button
            type="submit"
            class="btn btn-small"
            disabled={!config || model === null || typed.trim() === config.model || saveModel.busy !== ""}
            data-testid="director-model-save"
          >
            {saveModel.busy ? "Saving…" : "Save"}
          </button>
        </div>
        <OutcomeLine outcome={saveModel.outcome} testid="director-model-result" />
      </form>
      <h3>Idle pause</h3>
      <IdleThresholdField />
      <Marathon until={until} />
    </section>
  );
}

function ParamRow(p: {
  g: Gauge;
  draft: number | undefined;
  disabled: boolean;
  onDraft: (v: number | undefined) => void;
  onHold: (v: number) => void;
  onRelease: () => void;
}) {
  const { spec, held } = p.g;
  const shown = p.draft ?? p.g.value;
  const read = (e: Event) => sliderValue(spec, (e.currentTarget as HTMLInputElement).value);
  return (
    <li class={`param${held ? " held" : ""}`} data-param={spec.key} data-held={String(held)}>
      <div class="param-head">
        <span class="param-name" title={spec.key}>
          {spec.label}
        </span>
        {held && <span class="tag tag-warn">held</span>}
        <span class="param-value" data-testid="param-value">
          {formatParam(spec, shown)}
        </span>
      </div>
      <span
        class="meter-track param-gauge"
        role="meter"
        aria-label={spec.label}
        aria-valuemin={spec.lo}
        aria-valuemax={spec.hi}
        aria-valuenow={p.g.value}
      >
        <span class="param-fill" style={{ left: `${p.g.barStart * 100}%`, width: `${p.g.barWidth * 100}%` }} />
      </span>
      <div class="param-controls">
        <input
          type="range"
          min={spec.lo}
          max={spec.hi}
          step={spec.step}
          value={String(shown)}
          disabled={p.disabled}
          aria-label={`Hold ${spec.label}`}
          aria-valuetext={formatParam(spec, shown)}
          // Dragging only moves the thumb; letting go holds the value.
          onInput={(e) => p.onDraft(read(e) ?? undefined)}
          onChange={(e) => {
            const v = read(e);
            if (v !== null) p.onHold(v);
          }}
          onBlur={() => p.onDraft(undefined)}
          data-testid="param-slider"
        />
        <button type="button" class="btn btn-small btn-ghost" disabled={!held || p.disabled} onClick={p.onRelease} data-testid="param-release">
          Release
        </button>
      </div>
    </li>
  );
}

function ParamsPanel({ d }: { d: DirectorState | null }) {
  const rows = gauges(d?.params ?? {}, d?.overrides ?? {});
  // Where the user has moved a slider and the held value is not back from the server yet.
  const [drafts, setDrafts] = useState<Record<string, number>>({});
  const { busy, outcome, run } = useAction();
  // The parameter whose value is on its way: its thumb stays where the user let go until the answer.
  const sending = useRef("");
  const setDraft = (key: string, v: number | undefined) =>
    setDrafts((old) => {
      const next = { ...old };
      if (v === undefined) delete next[key];
      else next[key] = v;
      return next;
    });
  const hold = async (key: string, value: number | null) => {
    if (value !== null) setDraft(key, value);
    sending.current = key;
    const r = await run(key, () => post(OVERRIDE, { [key]: value }), failureOnly(value === null ? "Not released" : "Not held"));
    sending.current = "";
    // From here on the live state shows the held value (or the old one, when the server said no).
    if (r) setDraft(key, undefined);
  };
  const releaseAll = () => run("all", () => del(OVERRIDE), failureOnly("Not released"));
  const anyHeld = rows.some((g) => g.held);
  return (
    <section class="panel full" aria-labelledby="director-params-title" data-panel="director-params">
      <div class="panel-head">
        <h2 id="director-params-title">Parameters</h2>
        <button type="button" class="btn btn-small" disabled={!anyHeld || busy !== ""} onClick={releaseAll} data-testid="param-release-all">
          Release all
        </button>
      </div>
      <p class="muted small">Move a slider to hold a value: Vexa's decisions leave it alone until you release it.</p>
      {!d && <p class="muted">Waiting for the live link…</p>}
      <ul class="params">
        {rows.map((g) => (
          <ParamRow
            key={g.spec.key}
            g={g}
            draft={drafts[g.spec.key]}
            disabled={!d || busy !== ""}
            onDraft={(v) => sending.current !== g.spec.key && setDraft(g.spec.key, v)}
            onHold={(v) => hold(g.spec.key, v)}
            onRelease={() => hold(g.spec.key, null)}
          />
        ))}
      </ul>
      <OutcomeLine outcome={outcome} testid="param-result" />
    </section>
  );
}

function PersonalityCard({ p, active, disabled, onPick }: { p: Personality; active: boolean; disabled: boolean; onPick: () => void }) {
  const accent = p.accent || undefined;
  return (
    <li>
      <button
        type="button"
        class={`persona${active ? " active" : ""}`}
        style={accent ? { borderColor: active ? accent : undefined } : undefined}
        aria-pressed={active}
        disabled={disabled}
        onClick={onPick}
        data-personality={p.id}
      >
        <span class="persona-head">
          <span class="persona-glyph" aria-hidden="true" style={{ color: accent }}>
            {p.glyph}
          </span>
          <span class="persona-name" style={{ color: accent }}>
            {p.name}
          </span>
          {active && <span class="tag tag-on">Active</span>}
        </span>
        {p.voice && <span class="persona-voice">{p.voice}</span>}
        <span class="traits">
          {p.traits.map((t) => (
            <span class="trait" key={t.key} data-trait={t.key}>
              <span class="trait-label">{t.label}</span>
              <span class="meter-track">
                <span class="meter-fill" style={{ width: `${t.value * 100}%`, background: accent }} />
              </span>
            </span>
          ))}
        </span>
      </button>
    </li>
  );
}

function PersonalityPanel({ live }: { live: string }) {
  const [list, setList] = useState<Personality[] | null>(null);
  const [picked, setPicked] = useState("");
  const [loadError, setLoadError] = useState("");
  const { busy, outcome, run } = useAction();
  const mounted = useMounted();
  useEffect(() => {
    get("/api/personalities").then((r) => {
      if (!mounted.current) return;
      if (!r.ok) {
        setLoadError(`Could not list the personalities: ${r.error}`);
        return;
      }
      const got = readPersonalities(r.data);
      setList(got.list);
      setPicked(got.active);
    });
  }, []);
  // The live state follows changes made elsewhere (another window); the list's answer stands in until it comes.
  const active = live || picked;
  const pick = async (p: Personality) => {
    if (p.id === active) return;
    const r = await run(p.id, () => post("/api/personalities/activate", { id: p.id }), (r) => activationOutcome(r, p.name));
    if (r?.ok) setPicked(typeof r.data.active === "string" ? r.data.active : p.id);
  };
  return (
    <section class="panel full" aria-labelledby="director-persona-title" data-panel="director-personalities" data-active={active}>
      <h2 id="director-persona-title">Personality</h2>
      {loadError && <p class="error-text" role="alert">{loadError}</p>}
      {!list && !loadError && <p class="muted">Loading…</p>}
      {list && list.length === 0 && <p class="muted">No personalities are loaded yet.</p>}
      {list && list.length > 0 && (
        <ul class="personas">
          {list.map((p) => (
            <PersonalityCard key={p.id} p={p} active={p.id === active} disabled={busy !== ""} onPick={() => pick(p)} />
          ))}
        </ul>
      )}
      <OutcomeLine outcome={outcome} testid="director-persona-result" />
    </section>
  );
}

/** The Director tab: Vexa's state, her switch and settings, held parameters and her personality. */
export function DirectorTab() {
  const d = snapshot.value?.director ?? null;
  return (
    <div class="grid director-tab">
      {d?.pausedReason === "idle" && <IdleBanner />}
      <section class="panel wide" aria-labelledby="director-vexa-title" data-panel="director-vexa">
        <h2 id="director-vexa-title">Vexa</h2>
        {d ? <VexaSummary d={d} /> : <p class="muted">Waiting for the live link…</p>}
      </section>
      <ControlsPanel until={d?.marathonUntil ?? 0} />
      <ParamsPanel d={d} />
      <PersonalityPanel live={d?.activePersonality ?? ""} />
    </div>
  );
}
