import { useEffect, useRef, useState } from "preact/hooks";
import { del, get, post } from "../lib/api";
import { bool } from "../lib/coerce";
import {
  changeOutcome,
  downloadLinks,
  keyTestOutcome,
  newerRelease,
  readApiKeyStatus,
  readUpdate,
  sourceLabel,
  sourceNote,
  updateOutcome,
  type ApiKeyStatus,
  type UpdateInfo,
} from "../lib/settings";
import { readTelemetryChoice, telemetryChoice } from "../lib/telemetry";
import { confirmRequest, type Outcome } from "../lib/ui";
import { OutcomeLine } from "./OutcomeLine";
import { Switch, useMounted, useToggle } from "./Switch";

// The key test asks the Anthropic API and the update check a download server, each with a 5 s limit.
const SLOW_TIMEOUT_MS = 15000;

/** Posts `{"enabled": on}` to `path`; `apply` gets the value the server confirms. */
function usePostedToggle(path: string, apply: (on: boolean) => void) {
  return useToggle(
    (on) => post(path, { enabled: on }),
    (_on, r) => apply(bool(r.data.enabled)),
  );
}

function ApiKeyPanel() {
  const [status, setStatus] = useState<ApiKeyStatus | null>(null);
  const [loadError, setLoadError] = useState("");
  // Only whether the field holds a key: the key itself stays in the field and is cleared once saved.
  const [typed, setTyped] = useState(false);
  const [busy, setBusy] = useState("");
  const [result, setResult] = useState<Outcome | null>(null);
  const [testResult, setTestResult] = useState<Outcome | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const mounted = useMounted();

  const load = async () => {
    const r = await get("/api/settings/api-key");
    if (!mounted.current) return;
    if (r.ok) {
      setStatus(readApiKeyStatus(r.data));
      setLoadError("");
    } else setLoadError(`Could not read the key status: ${r.error}`);
  };
  useEffect(() => {
    load();
  }, []);

  const typedKey = () => field.current?.value.trim() ?? "";

  const save = async (e: Event) => {
    e.preventDefault();
    const key = typedKey();
    if (!key || busy) return;
    setBusy("save");
    setResult(null);
    setTestResult(null);
    const r = await post("/api/settings/api-key", { key });
    if (!mounted.current) return;
    setBusy("");
    setResult(changeOutcome(r, "Key saved.", "Not saved"));
    if (r.ok) {
      if (field.current) field.current.value = "";
      setTyped(false);
      await load();
    }
  };

  const test = async () => {
    if (busy) return;
    const key = typedKey();
    setBusy("test");
    setTestResult(null);
    // An empty body tests the key in effect.
    const r = await post("/api/settings/api-key/test", key ? { key } : {}, SLOW_TIMEOUT_MS);
    if (!mounted.current) return;
    setBusy("");
    setTestResult(keyTestOutcome(r));
  };

  const remove = () => {
    confirmRequest.value = {
      title: "Remove the saved API key?",
      body: "Vexa stops using the key saved on this computer. A key set in an environment variable or in config.yaml stays in effect.",
      confirmLabel: "Remove key",
      onConfirm: async () => {
        setBusy("remove");
        setResult(null);
        setTestResult(null);
        const r = await del("/api/settings/api-key");
        if (!mounted.current) return;
        setBusy("");
        setResult(changeOutcome(r, "Saved key removed.", "Not removed"));
        if (r.ok) await load();
      },
    };
  };

  const note = sourceNote(status?.source ?? null);
  return (
    <section class="panel wide" aria-labelledby="key-title" data-panel="api-key" data-loaded={status ? "yes" : "no"}>
      <h2 id="key-title">Anthropic API key</h2>
      <p class="muted small">Vexa, the AI lighting director, uses your own Anthropic API key.</p>
      {loadError && <p class="error-text" role="alert">{loadError}</p>}
      {!status && !loadError && <p class="muted">Loading…</p>}
      {status && (
        <dl class="facts" data-testid="key-status">
          <dt>Key</dt>
          <dd data-testid="key-state" data-set={String(status.set)}>
            {status.set ? "Set" : "No key set"}
          </dd>
          {status.set && (
            <>
              <dt>From</dt>
              <dd data-testid="key-source">{sourceLabel(status.source) || "—"}</dd>
            </>
          )}
          {status.masked && (
            <>
              <dt>Shown as</dt>
              <dd class="mono" data-testid="key-masked">
                {status.masked}
              </dd>
            </>
          )}
        </dl>
      )}
      {note && <p class="muted small" data-testid="key-note">{note}</p>}
      <form class="form" onSubmit={save}>
        <label class="field">
          <span>New key</span>
          <input
            type="password"
            ref={field}
            autocomplete="off"
            spellcheck={false}
            placeholder="sk-ant-…"
            onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value.trim() !== "")}
            data-testid="key-input"
          />
        </label>
        <div class="form-actions">
          <button type="submit" class="btn btn-primary" disabled={!typed || busy !== ""} data-testid="key-save">
            {busy === "save" ? "Saving…" : "Save key"}
          </button>
          <button
            type="button"
            class="btn"
            disabled={busy !== "" || (!typed && !status?.set)}
            title={typed ? "Tests the key typed above without saving it" : "Tests the key in effect"}
            onClick={test}
            data-testid="key-test"
          >
            {busy === "test" ? "Testing…" : "Test key"}
          </button>
          {status?.source === "secrets" && (
            <button type="button" class="btn btn-ghost" disabled={busy !== ""} onClick={remove} data-testid="key-remove">
              Remove saved key
            </button>
          )}
        </div>
        <OutcomeLine outcome={result} testid="key-result" />
        <OutcomeLine outcome={testResult} testid="key-test-result" />
      </form>
    </section>
  );
}

const SHARED = ["Which features you use", "Errors that happen"];

function UsageQuestion(p: { brand: string; busy: boolean; outcome: Outcome | null; onAnswer: (share: boolean) => void }) {
  const { brand, busy, onAnswer } = p;
  return (
    <section class="panel full setup-card" aria-labelledby="usage-question-title" data-testid="usage-question">
      <h2 id="usage-question-title">Help improve {brand}?</h2>
      <p class="setup-text">{brand} can send anonymous usage statistics:</p>
      <ul class="setup-list">
        {SHARED.map((s) => (
          <li key={s}>{s}</li>
        ))}
      </ul>
      <p class="setup-text">Never your audio, no names, no addresses. You can change this below at any time.</p>
      <div class="form-actions">
        <button type="button" class="btn btn-primary" disabled={busy} onClick={() => onAnswer(true)} data-testid="usage-share">
          Share
        </button>
        <button type="button" class="btn" disabled={busy} onClick={() => onAnswer(false)} data-testid="usage-decline">
          No thanks
        </button>
      </div>
      <OutcomeLine outcome={p.outcome} testid="usage-question-result" />
    </section>
  );
}

function UsagePanel({ loaded, error, pending, outcome, onToggle }: {
  loaded: boolean;
  error: string;
  pending: boolean | null;
  outcome: Outcome | null;
  onToggle: (on: boolean) => void;
}) {
  const choice = telemetryChoice.value;
  return (
    <section class="panel" aria-labelledby="usage-title" data-panel="usage">
      <h2 id="usage-title">Usage statistics</h2>
      {error && <p class="error-text" role="alert">{error}</p>}
      <Switch label="Share anonymous usage statistics" on={loaded && choice ? choice.enabled : null} pending={pending} onToggle={onToggle}
        testid="usage-switch" />
      <p class="muted small">Feature use and errors only: never audio, names or addresses.</p>
      <OutcomeLine outcome={outcome} testid="usage-result" />
    </section>
  );
}

function StartupPanel() {
  const [on, setOn] = useState<boolean | null>(null);
  const [loadError, setLoadError] = useState("");
  const { pending, outcome, toggle } = usePostedToggle("/api/settings/autoplay", setOn);
  useEffect(() => {
    let cancelled = false;
    get("/api/settings/autoplay").then((r) => {
      if (cancelled) return;
      if (r.ok) setOn(bool(r.data.enabled));
      else setLoadError(`Could not read the setting: ${r.error}`);
    });
    return () => {
      cancelled = true;
    };
  }, []);
  return (
    <section class="panel" aria-labelledby="startup-title" data-panel="startup">
      <h2 id="startup-title">Start-up</h2>
      {loadError && <p class="error-text" role="alert">{loadError}</p>}
      <Switch label="Start the show automatically" on={on} pending={pending} onToggle={toggle} testid="autoplay-switch" />
      <p class="muted small">Takes effect from the next start.</p>
      <OutcomeLine outcome={outcome} testid="autoplay-result" />
    </section>
  );
}

function UpdatesPanel({ brand, version }: { brand: string; version: string }) {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState("");
  const mounted = useMounted();
  // Opening the tab may use the server's recent answer; the button always asks the download server.
  const check = async (force: boolean) => {
    setChecking(true);
    setError("");
    const r = await get(force ? "/api/updates/check?force=1" : "/api/updates/check", SLOW_TIMEOUT_MS);
    if (!mounted.current) return;
    setChecking(false);
    if (r.ok) setInfo(readUpdate(r.data));
    else setError(`Could not check for updates: ${r.error}`);
  };
  useEffect(() => {
    check(false);
  }, []);
  const outcome = info ? updateOutcome(info) : null;
  const links = info ? downloadLinks(info) : [];
  const state = checking ? "checking" : error ? "failed" : info ? "done" : "idle";
  return (
    <section class="panel" aria-labelledby="updates-title" aria-busy={checking} data-panel="updates" data-state={state}>
      <div class="panel-head">
        <h2 id="updates-title">Updates</h2>
        <button type="button" class="btn btn-small" disabled={checking} onClick={() => check(true)} data-testid="update-check">
          {checking ? "Checking…" : "Check for updates"}
        </button>
      </div>
      <dl class="facts">
        <dt>This version</dt>
        <dd data-testid="update-current">
          {brand} {info?.current || version}
        </dd>
      </dl>
      {error && <p class="error-text" role="alert">{error}</p>}
      <OutcomeLine outcome={outcome} testid="update-status" />
      {info && newerRelease(info) && info.released && <p class="muted small" data-testid="update-released">Released {info.released}</p>}
      {links.length > 0 && (
        <div class="form-actions update-links">
          {links.map((l) => (
            <a key={l.testid} class="btn btn-small" href={l.href} target="_blank" rel="noopener noreferrer" data-testid={l.testid}>
              {l.label}
            </a>
          ))}
        </div>
      )}
      {info?.platform === "other" && <p class="muted small" data-testid="update-linux">Updates for Linux come through your package manager.</p>}
    </section>
  );
}

/** Settings: the director's API key, usage statistics, start-up and updates. */
export function SettingsTab({ brand, version }: { brand: string; version: string }) {
  const [usageLoaded, setUsageLoaded] = useState(false);
  const [usageError, setUsageError] = useState("");
  const usage = usePostedToggle("/api/settings/telemetry", (enabled) => (telemetryChoice.value = { enabled, hasMadeChoice: true }));
  const mounted = useMounted();
  useEffect(() => {
    get("/api/settings/telemetry").then((r) => {
      if (!mounted.current) return;
      if (r.ok) {
        telemetryChoice.value = readTelemetryChoice(r.data);
        setUsageLoaded(true);
      } else setUsageError(`Could not read the setting: ${r.error}`);
    });
  }, []);
  const choice = telemetryChoice.value;
  const asking = usageLoaded && !!choice && !choice.hasMadeChoice;
  return (
    <div class="grid settings" data-usage={usageLoaded && choice ? (choice.hasMadeChoice ? "answered" : "unanswered") : "unknown"}>
      {asking && <UsageQuestion brand={brand} busy={usage.pending !== null} outcome={usage.outcome} onAnswer={usage.toggle} />}
      <ApiKeyPanel />
      <UsagePanel loaded={usageLoaded} error={usageError} pending={usage.pending} outcome={asking ? null : usage.outcome}
        onToggle={usage.toggle} />
      <StartupPanel />
      <UpdatesPanel brand={brand} version={version} />
    </div>
  );
}
