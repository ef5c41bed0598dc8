import { useEffect, useRef, useState } from "preact/hooks";
import { del, get, post, put } from "../lib/api";
import { isObject } from "../lib/coerce";
import { link } from "../lib/live";
import {
  actionOf,
  bindingsOf,
  learnOutcome,
  messageText,
  readMapping,
  readMidiConfig,
  readMidiPorts,
  readMidiStatus,
  type Binding,
  type MidiAction,
  type MidiConfig,
  type MidiPorts,
  type MidiStatus,
} from "../lib/midi";
import { confirmRequest, quitting, say } from "../lib/ui";

const STATUS_PERIOD_MS = 500;
// Listing ports opens the MIDI back end on the server, which can take a while.
const PORTS_TIMEOUT_MS = 30000;
const LEARN_WINDOW_MS = 10000;
// The server ends a learn by itself after its window; if it has not said so by then, the page cancels.
const LEARN_GRACE_MS = 3000;
const NO_LISTENER = "No MIDI input connected — enable MIDI in the settings above and restart";

interface Learn {
  action: string;
  label: string;
  before: string[];
  deadline: number;
  /** Only status polls started after this one can tell that the armed learn has ended. */
  afterPoll: number;
}

interface Outcome {
  text: string;
  level: "ok" | "error";
}

function PortList({ names, testid }: { names: string[]; testid: string }) {
  if (!names.length) return <p class="muted" data-testid={testid}>None found.</p>;
  return (
    <ul class="port-list" data-testid={testid}>
      {names.map((n, i) => (
        <li key={`${i}-${n}`}>{n}</li>
      ))}
    </ul>
  );
}

function PortsPanel({ ports, busy, error, onRefresh }: { ports: MidiPorts | null; busy: boolean; error: string; onRefresh: () => void }) {
  return (
    <section class="panel" aria-labelledby="midi-ports-title" aria-busy={busy} data-panel="midi-ports">
      <div class="panel-head">
        <h2 id="midi-ports-title">Ports</h2>
        <button type="button" class="btn btn-small" disabled={busy} onClick={onRefresh} data-testid="midi-refresh">
          {busy ? "Refreshing…" : "Refresh"}
        </button>
      </div>
      {error && <p class="error-text">{error}</p>}
      {ports ? (
        <>
          <h3>Inputs</h3>
          <PortList names={ports.input} testid="midi-inputs" />
          <h3>Outputs</h3>
          <PortList names={ports.output} testid="midi-outputs" />
        </>
      ) : (
        !error && <p class="muted">Looking for MIDI ports…</p>
      )}
    </section>
  );
}

function SettingsPanel({ ports }: { ports: MidiPorts | null }) {
  const [form, setForm] = useState<MidiConfig | null>(null);
  const [loadError, setLoadError] = useState("");
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<Outcome | null>(null);
  useEffect(() => {
    let cancelled = false;
    get("/api/midi/config").then((r) => {
      if (cancelled) return;
      if (r.ok) setForm(readMidiConfig(r.data));
      else setLoadError(r.error);
    });
    return () => {
      cancelled = true;
    };
  }, []);
  const edit = (patch: Partial<MidiConfig>) => {
    if (form) setForm({ ...form, ...patch });
    setResult(null);
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!form) return;
    setSaving(true);
    setResult(null);
    const r = await put("/api/midi/config", {
      enabled: form.enabled,
      input_port: form.inputPort.trim() || "auto",
      output_port: form.outputPort.trim() || "auto",
    });
    setSaving(false);
    if (r.ok && r.data.ok !== false) {
      setResult({ text: r.data.restart_required === true ? "Saved — restart Beatforge to apply" : "Saved.", level: "ok" });
    } else setResult({ text: `Not saved: ${r.error || "the server refused the settings."}`, level: "error" });
  };
  return (
    <section class="panel" aria-labelledby="midi-settings-title" data-panel="midi-settings">
      <h2 id="midi-settings-title">Settings</h2>
      {loadError && <p class="error-text">{loadError}</p>}
      {!form && !loadError && <p class="muted">Loading…</p>}
      {form && (
        <form class="form" onSubmit={save}>
          <label class="check">
            <input
              type="checkbox"
              checked={form.enabled}
              onChange={(e) => edit({ enabled: (e.currentTarget as HTMLInputElement).checked })}
              data-testid="midi-enabled"
            />
            Use a MIDI controller
          </label>
          <PortField label="Input port" list="midi-input-choices" value={form.inputPort}
            onInput={(v) => edit({ inputPort: v })} testId="midi-input-port" />
          <PortField label="Output port (pad lights)" list="midi-output-choices" value={form.outputPort}
            onInput={(v) => edit({ outputPort: v })} testId="midi-output-port" />
          <datalist id="midi-input-choices">
            <option value="auto" />
            {ports?.input.map((n, i) => <option key={`${i}-${n}`} value={n} />)}
          </datalist>
          <datalist id="midi-output-choices">
            <option value="auto" />
            {ports?.output.map((n, i) => <option key={`${i}-${n}`} value={n} />)}
          </datalist>
          <p class="muted small">“auto” takes the first port that is not Beatforge’s own; part of a port’s name picks that port.</p>
          <div class="form-actions">
            <button type="submit" class="btn btn-primary" disabled={saving} data-testid="midi-save">
              {saving ? "Saving…" : "Save"}
            </button>
            {result && (
              <span class={result.level === "error" ? "error-text" : "ok-text"} role={result.level === "error" ? "alert" : "status"} data-testid="midi-save-result">
                {result.text}
              </span>
            )}
          </div>
        </form>
      )}
    </section>
  );
}

function DevicePanel({ status, error }: { status: MidiStatus | null; error: string }) {
  const mapping = status?.mapping ?? [];
  const labels = new Map((status?.actions ?? []).map((a) => [a.id, a.label]));
  return (
    <section class="panel" aria-labelledby="midi-device-title" data-panel="midi-device">
      <h2 id="midi-device-title">Controller</h2>
      {error && <p class="error-text">{error}</p>}
      {status && (
        <>
          <dl class="facts">
            <dt>Device</dt>
            <dd data-testid="midi-device">{status.deviceName || "—"}</dd>
            <dt>State</dt>
            <dd>
              <span class={status.connected ? "state-on" : "state-off"} data-testid="midi-connected" data-connected={String(status.connected)}>
                {status.connected ? "Connected" : "Not connected"}
              </span>
            </dd>
          </dl>
          <h3>Recent messages</h3>
          {status.recent.length ? (
            <ol class="ticker" data-testid="midi-ticker" aria-label="Recent MIDI messages, newest first">
              {status.recent.map((m, i) => {
                const action = actionOf(mapping, m);
                return (
                  <li key={`${m.ts}-${m.kind}-${m.number}-${i}`} class={`ticker-${m.kind}`}>
                    {messageText(m)}
                    {action && <span class="muted"> → {labels.get(action) ?? action}</span>}
                  </li>
                );
              })}
            </ol>
          ) : (
            <p class="muted" data-testid="midi-ticker">
              {status.listener ? "Nothing received yet. Press a pad." : "No MIDI input is open."}
            </p>
          )}
        </>
      )}
      {!status && !error && <p class="muted">Loading…</p>}
    </section>
  );
}

function MappingPanel(props: {
  status: MidiStatus | null;
  learn: Learn | null;
  now: number;
  outcome: Outcome | null;
  onLearn: (a: MidiAction) => void;
  onCancel: () => void;
  onClear: (a: MidiAction) => void;
  onRestore: () => void;
  busy: string;
}) {
  const { status, learn, now, outcome, busy } = props;
  const listener = status?.listener === true;
  const left = learn ? Math.max(0, learn.deadline - now) : 0;
  return (
    <section class="panel full" aria-labelledby="midi-map-title" data-panel="midi-mapping">
      <div class="panel-head">
        <h2 id="midi-map-title">Mapping</h2>
        <button type="button" class="btn btn-small" disabled={!status || !!learn || busy !== ""} onClick={props.onRestore} data-testid="midi-restore">
          Restore defaults
        </button>
      </div>
      {status && !listener && (
        <p class="note-warn" data-testid="learn-unavailable">
          {NO_LISTENER}
        </p>
      )}
      {learn && (
        <div class="learn-bar" role="status" data-testid="learn-countdown">
          <span>
            Learning <strong>{learn.label}</strong>: press a pad or move a control… {Math.ceil(left / 1000)} s
          </span>
          <span class="meter-track" aria-hidden="true">
            <span class="meter-fill" style={{ width: `${(left / LEARN_WINDOW_MS) * 100}%` }} />
          </span>
          <button type="button" class="btn btn-small" onClick={props.onCancel} data-testid="learn-cancel">
            Cancel
          </button>
        </div>
      )}
      {outcome && !learn && (
        <p class={outcome.level === "error" ? "error-text" : "ok-text"} role={outcome.level === "error" ? "alert" : "status"} data-testid="learn-result">
          {outcome.text}
        </p>
      )}
      {!status && <p class="muted">Loading…</p>}
      {status && status.actions.length === 0 && <p class="muted">The server lists no MIDI actions.</p>}
      {status && status.actions.length > 0 && (
        <div class="table-wrap">
          <table class="midi-map">
            <thead>
              <tr>
                <th scope="col">Action</th>
                <th scope="col" class="col-kind">
                  Kind
                </th>
                <th scope="col">Binding</th>
                <th scope="col">
                  <span class="sr-only">Learn or clear</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {status.actions.map((a) => {
                const bound = bindingsOf(status.mapping, a.id);
                const armed = learn?.action === a.id || (!learn && status.learning === a.id);
                return (
                  <tr key={a.id} data-action={a.id} class={armed ? "learning" : ""}>
                    <td title={a.tooltip || undefined}>{a.label}</td>
                    <td class="col-kind">{a.kind && <span class="tag">{a.kind}</span>}</td>
                    <td class="binding" data-testid="binding">
                      {bound.length ? bound.join(", ") : "—"}
                    </td>
                    <td>
                      <div class="row-actions">
                        <button
                          type="button"
                          class="btn btn-small"
                          disabled={!listener || !!learn || busy !== ""}
                          title={listener ? `Bind ${a.label} to the next pad or control you touch` : NO_LISTENER}
                          onClick={() => props.onLearn(a)}
                          data-testid="learn"
                        >
                          {armed ? "Listening…" : "Learn"}
                        </button>
                        <button
                          type="button"
                          class="btn btn-small btn-ghost"
                          disabled={!bound.length || !!learn || busy !== ""}
                          title={`Remove the binding of ${a.label}`}
                          onClick={() => props.onClear(a)}
                          data-testid="clear"
                        >
                          Clear
                        </button>
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

/** The MIDI tab: ports, settings, the controller's live messages and the action mapping with learn. */
export function MidiTab() {
  const [ports, setPorts] = useState<MidiPorts | null>(null);
  const [portsBusy, setPortsBusy] = useState(false);
  const [portsError, setPortsError] = useState("");
  const [status, setStatus] = useState<MidiStatus | null>(null);
  const [statusError, setStatusError] = useState("");
  const [learn, setLearn] = useState<Learn | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [now, setNow] = useState(Date.now());
  const [busy, setBusy] = useState("");
  const pollCount = useRef(0);
  const learnRef = useRef<Learn | null>(null);
  // A poll started before a local mapping change must not bring the old mapping back.
  const mappingChangedAt = useRef(0);

  const endLearn = (o: Outcome) => {
    learnRef.current = null;
    setLearn(null);
    setOutcome(o);
  };

  const onStatus = (s: MidiStatus, poll: number) => {
    setStatus((prev) => (prev && poll <= mappingChangedAt.current ? { ...s, mapping: prev.mapping } : s));
    setStatusError("");
    const l = learnRef.current;
    if (!l) return;
    if (poll > l.afterPoll && s.learning !== l.action) {
      endLearn({ text: learnOutcome(l.before, bindingsOf(s.mapping, l.action)), level: "ok" });
    } else if (Date.now() > l.deadline + LEARN_GRACE_MS) {
      endLearn({ text: "Nothing received", level: "ok" });
      del("/api/midi/learn");
    }
  };
  const onStatusRef = useRef(onStatus);
  onStatusRef.current = onStatus;

  // Mounted only while the tab is shown; hidden page windows are not polled either.
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      if (stopped) return;
      if (!document.hidden && link.value !== "lost" && !quitting.value) {
        const n = ++pollCount.current;
        const r = await get("/api/midi/status");
        if (stopped) return;
        if (r.ok) onStatusRef.current(readMidiStatus(r.data), n);
        else setStatusError(r.error);
      }
      timer = setTimeout(poll, STATUS_PERIOD_MS);
    };
    poll();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    if (!learn) return;
    const t = setInterval(() => setNow(Date.now()), 200);
    return () => clearInterval(t);
  }, [learn]);

  const refreshPorts = async () => {
    setPortsBusy(true);
    const r = await get("/api/midi/ports", PORTS_TIMEOUT_MS);
    setPortsBusy(false);
    if (r.ok) {
      setPorts(readMidiPorts(r.data));
      setPortsError("");
    } else setPortsError(r.error);
  };
  useEffect(() => {
    refreshPorts();
  }, []);

  const applyMapping = (raw: unknown) => {
    if (!isObject(raw)) return;
    const mapping: Binding[] = readMapping(raw);
    mappingChangedAt.current = pollCount.current;
    setStatus((prev) => (prev ? { ...prev, mapping } : prev));
  };

  const startLearn = async (a: MidiAction) => {
    if (!status || learnRef.current) return;
    setOutcome(null);
    setBusy(a.id);
    const before = bindingsOf(status.mapping, a.id);
    const r = await post("/api/midi/learn", { action: a.id });
    setBusy("");
    if (!r.ok || r.data.ok === false) {
      setOutcome({ text: r.error || "The server did not arm the learn.", level: "error" });
      return;
    }
    const l: Learn = { action: a.id, label: a.label, before, deadline: Date.now() + LEARN_WINDOW_MS, afterPoll: pollCount.current };
    learnRef.current = l;
    setNow(Date.now());
    setLearn(l);
  };

  const cancelLearn = async () => {
    if (!learnRef.current) return;
    learnRef.current = null;
    setLearn(null);
    const r = await del("/api/midi/learn");
    setOutcome(r.ok ? { text: "Learn cancelled.", level: "ok" } : { text: `Cancel failed: ${r.error}`, level: "error" });
  };

  const clear = async (a: MidiAction) => {
    setBusy(a.id);
    const r = await del(`/api/midi/mapping/${encodeURIComponent(a.id)}`);
    setBusy("");
    if (r.ok) {
      applyMapping(r.data.mapping);
      say(`${a.label}: binding cleared.`);
    } else say(`Clear failed: ${r.error}`, "error");
  };

  const restore = () => {
    confirmRequest.value = {
      title: "Restore the default MIDI mapping?",
      body: "Every pad and control goes back to its default action; the bindings you learned are lost.",
      confirmLabel: "Restore defaults",
      onConfirm: async () => {
        setBusy("restore");
        const r = await post("/api/midi/mapping/restore_defaults");
        setBusy("");
        if (r.ok) {
          applyMapping(r.data.mapping);
          setOutcome(null);
          say("Default MIDI mapping restored.");
        } else say(`Restore failed: ${r.error}`, "error");
      },
    };
  };

  return (
    <div class="grid midi">
      <DevicePanel status={status} error={statusError} />
      <PortsPanel ports={ports} busy={portsBusy} error={portsError} onRefresh={refreshPorts} />
      <SettingsPanel ports={ports} />
      <MappingPanel
        status={status}
        learn={learn}
        now={now}
        outcome={outcome}
        busy={busy}
        onLearn={startLearn}
        onCancel={cancelLearn}
        onClear={clear}
        onRestore={restore}
      />
    </div>
  );
}

/** A port name typed or picked from the listed ports ("auto" first). */
function PortField(p: { label: string; list: string; value: string; onInput: (v: string) => void; testId: string }) {
  return (
    <label class="field">
      <span>{p.label}</span>
      <input
        type="text"
        list={p.list}
        value={p.value}
        onInput={(e) => p.onInput((e.currentTarget as HTMLInputElement).value)}
        spellcheck={false}
        autocomplete="off"
        data-testid={p.testId}
      />
    </label>
  );
}
