import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { del, get, post, put, type ApiResult } from "../lib/api";
import type { Rgb } from "../lib/coerce";
import { css } from "../lib/color";
import { enabledOutcome, restartStillNeeded, type RestartMark } from "../lib/dmx";
import {
  autopopulateOutcome,
  deviceOutcome,
  entryBody,
  foundBody,
  isConfigured,
  lastSeenText,
  liveColor,
  needsRestart,
  readConfig,
  readDevices,
  readFound,
  readStatus,
  sameEntry,
  scanProgress,
  statusRows,
  type Found,
  type GoveeConfig,
  type GoveeDevice,
  type LightStatus,
  type StatusReport,
} from "../lib/govee";
import { connectionEpoch, markRestart, snapshot } from "../lib/live";
import { poll, type Poller } from "../lib/poll";
import { confirmRequest, type Outcome } from "../lib/ui";
import { TextField } from "./Fields";
import { OutcomeLine } from "./OutcomeLine";
import { Switch, useMounted, useToggle } from "./Switch";

const GOVEE = "/api/govee";
const DEVICES = "/api/govee/devices";
// The status route scans the LAN for 1.5 s and may first wait for another scan to end.
const STATUS_TIMEOUT_MS = 15000;
const STATUS_PERIOD_MS = 10000;
// A scan listens for 3 s, after another scan in progress has ended.
const SCAN_TIMEOUT_MS = 20000;
const PROGRESS_FRAME_MS = 100;

type ScanKind = "scan" | "autopopulate";

// What the tab keeps across visits: a scan may still run while another tab is shown, and what it
// found stays until the next one.
const config = signal<GoveeConfig | null>(null);
const loadError = signal("");
const report = signal<StatusReport | null>(null);
const statusError = signal("");
const restart = signal<RestartMark | null>(null);
/** Whether a change was answered since the page was opened: the hint speaks of the last ones only. */
const answered = signal(false);
/** One change to the device list at a time (an auto-populate is one). */
const changing = signal(false);
const scan = signal<{ kind: ScanKind; started: number } | null>(null);
const found = signal<Found[] | null>(null);
const scanError = signal("");
const scanResult = signal<Outcome | null>(null);
const foundResult = signal<Outcome | null>(null);
/** The status poll of the open tab, asked at once after the device list changed. */
let statusPoll: Poller | null = null;
/** Counts the device lists taken from changes' answers: a read begun before one is not shown over it. */
let listTaken = 0;

async function loadConfig(): Promise<ApiResult> {
  const taken = listTaken;
  const r = await get(GOVEE);
  if (r.ok) {
    if (taken === listTaken) config.value = readConfig(r.data);
    loadError.value = "";
  } else loadError.value = `Could not read the Govee settings: ${r.error}`;
  return r;
}

async function checkStatus() {
  const r = await get(`${GOVEE}/status`, STATUS_TIMEOUT_MS);
  if (r.ok) {
    report.value = readStatus(r.data);
    statusError.value = "";
  } else statusError.value = `Could not check which lights answer: ${r.error}`;
}

/**
 * Takes what a change's answer says: the switch, the device list, and whether the show runs it yet.
 * The list in an answer is the one written, without the catalog's product names: the settings are
 * read afresh for those.
 */
function took(r: ApiResult) {
  if (!r.ok) return;
  const c = config.value;
  const listed = "devices" in r.data;
  if (c) {
    if (listed) listTaken++;
    config.value = {
      enabled: typeof r.data.enabled === "boolean" ? r.data.enabled : c.enabled,
      devices: listed ? readDevices(r.data.devices) : c.devices,
    };
  }
  if (!c || listed) loadConfig();
  if (needsRestart(r)) restart.value = markRestart();
  answered.value = true;
  if (listed) statusPoll?.now();
}

/**
 * Runs one change to the device list and takes the list from its answer. With a device, the change
 * goes only while the list still has that light at its place (another window may have changed it).
 * Null when another change is still on its way.
 */
async function changeDevices(d: GoveeDevice | null, call: () => Promise<ApiResult>, done: string, failed: string): Promise<{ ok: boolean; outcome: Outcome } | null> {
  if (changing.value) return null;
  changing.value = true;
  try {
    if (d) {
      const fresh = await loadConfig();
      if (!fresh.ok) return { ok: false, outcome: { text: `${failed}: ${fresh.error}`, level: "error" } };
      if (config.value && !sameEntry(config.value.devices, d)) {
        return { ok: false, outcome: { text: `${failed}: the device list changed in the meantime. It is shown afresh; check it and try again.`, level: "error" } };
      }
    }
    const r = await call();
    took(r);
    return { ok: r.ok, outcome: deviceOutcome(r, done, failed) };
  } finally {
    changing.value = false;
  }
}

async function runScan(kind: ScanKind) {
  if (scan.value || (kind === "autopopulate" && changing.value)) return;
  scan.value = { kind, started: performance.now() };
  scanError.value = "";
  scanResult.value = null;
  foundResult.value = null;
  if (kind === "scan") {
    const r = await post(`${GOVEE}/scan`, null, SCAN_TIMEOUT_MS);
    scan.value = null;
    if (r.ok) found.value = readFound(r.data);
    else scanError.value = r.error;
    return;
  }
  changing.value = true;
  const r = await post(`${GOVEE}/autopopulate`, { enable: true }, SCAN_TIMEOUT_MS);
  changing.value = false;
  scan.value = null;
  took(r);
  scanResult.value = autopopulateOutcome(r);
}

/** An answer's line; a failure carries the one test id every error on the tab has. */
function Result({ outcome, testid }: { outcome: Outcome | null; testid: string }) {
  return <OutcomeLine outcome={outcome} testid={outcome?.level === "error" ? "govee-error" : testid} />;
}

/** Whether the running show took the changes made here, or waits for a restart. */
function GoveeHint() {
  if (restartStillNeeded(restart.value, snapshot.value?.uptime ?? null)) {
    return (
      <p class="warn-text small" role="status" data-testid="govee-hint" data-live="false">
        Restart required: the running show picks the Govee changes up once Beatforge restarts.
      </p>
    );
  }
  if (!answered.value) return null;
  return (
    <p class="ok-text small" role="status" data-testid="govee-hint" data-live="true">
      The running show uses the changes now.
    </p>
  );
}

function OutputPanel() {
  const c = config.value;
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const enabled = useToggle(
    (on) => put(`${GOVEE}/enabled`, { enabled: on }),
    (_on, r) => {
      took(r);
      setOutcome(enabledOutcome(r, "Govee output"));
    },
  );
  const toggle = (on: boolean) => {
    setOutcome(null);
    enabled.toggle(on);
  };
  return (
    <section class="panel" aria-labelledby="govee-output-title" data-panel="govee-output" data-enabled={c ? String(c.enabled) : ""}>
      <h2 id="govee-output-title">Output</h2>
      <Switch label="Drive Govee lights" on={c ? c.enabled : null} pending={enabled.pending} onToggle={toggle} testid="govee-enabled" />
      <p class="muted small">Beatforge sends the show's colours to the listed lights over the local network.</p>
      <Result outcome={enabled.outcome ?? outcome} testid="govee-enabled-result" />
      <GoveeHint />
    </section>
  );
}

function DeviceForm(p: { device: GoveeDevice | null; onClose: (done: Outcome | null) => void }) {
  const { device } = p;
  const [sku, setSku] = useState(device?.sku ?? "");
  const [name, setName] = useState(device?.name ?? "");
  const [mac, setMac] = useState(device?.bleId ?? "");
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const mounted = useMounted();
  const submit = async (e: Event) => {
    e.preventDefault();
    setOutcome(null);
    const body = entryBody(sku, name, mac);
    const what = `“${body.name ?? body.sku}”`;
    const res = device
      ? await changeDevices(device, () => put(`${DEVICES}/${device.index}`, body), `Saved ${what}.`, "Not saved")
      : await changeDevices(null, () => post(DEVICES, body), `Added ${what}.`, "Not added");
    if (!res) return;
    // A form gone meanwhile (its light moved in the list) leaves the answer to the panel.
    if (res.ok || !mounted.current) p.onClose(res.outcome);
    else setOutcome(res.outcome);
  };
  return (
    <form class="form govee-form" onSubmit={submit} data-testid={device ? "govee-edit-form" : "govee-add-form"}>
      <div class="disc-fields">
        <TextField label="SKU (required)" value={sku} onInput={setSku} testid="govee-field-sku" />
        <TextField label="Name" value={name} onInput={setName} testid="govee-field-name" />
        <TextField label="Bluetooth MAC" value={mac} onInput={setMac} placeholder="AA:BB:CC:DD:EE:FF" testid="govee-field-mac" />
      </div>
      {device?.role && (
        <p class="muted small" data-testid="govee-role-note">
          Saving replaces the entry: its role “{device.role}” is not kept.
        </p>
      )}
      <div class="form-actions">
        <button type="submit" class="btn btn-primary btn-small" disabled={changing.value} data-testid="govee-save">
          {device ? "Save" : "Add light"}
        </button>
        <button type="button" class="btn btn-small" onClick={() => p.onClose(null)} data-testid="govee-cancel">
          Cancel
        </button>
      </div>
      <Result outcome={outcome} testid="govee-form-result" />
    </form>
  );
}

function Swatch({ color }: { color: Rgb | null }) {
  if (!color) return <span class="swatch swatch-empty" role="img" aria-label="No live colour" data-testid="govee-swatch" />;
  return <span class="swatch" role="img" aria-label={`Live colour ${css(color)}`} style={{ background: css(color) }} data-testid="govee-swatch" data-rgb={color.join(",")} />;
}

function Presence({ status }: { status: LightStatus | null }) {
  const state = !status ? "unknown" : status.online ? "up" : "down";
  return (
    <div class="govee-state">
      <span class="govee-online" data-testid="govee-online" data-online={String(status?.online === true)} data-state={state}>
        <span class="dot" aria-hidden="true" />
        {!status ? "checking…" : status.online ? "online" : "offline"}
      </span>
      {status && <span data-testid="govee-last-seen">last seen {lastSeenText(status.lastSeen)}</span>}
      {status?.ip && (
        <span class="mono" data-testid="govee-ip">
          {status.ip}
        </span>
      )}
    </div>
  );
}

function DeviceRow(p: { d: GoveeDevice; status: LightStatus | null; editing: boolean; onEdit: (open: boolean) => void; onRemove: () => void; onSaved: (done: Outcome | null) => void }) {
  const { d, status } = p;
  const s = snapshot.value;
  const color = liveColor(status?.ip ?? "", s ? s.govee.devices : null, s?.goveeColors ?? []);
  return (
    <li class="govee-row" data-testid="govee-device-row" data-index={d.index} data-sku={d.sku} data-ble-id={d.bleId}>
      <div class="rig-head">
        <Swatch color={color} />
        <div class="rig-body">
          <div class="rig-name" data-testid="govee-name">
            {d.name || d.sku || "(no SKU)"}
          </div>
          <div class="rig-meta">
            <span class="tag mono" data-testid="govee-sku">
              {d.sku || "no SKU"}
            </span>
            {d.productName !== null && <span data-testid="govee-product">{d.productName}</span>}
            <span class="mono" data-testid="govee-mac">
              {d.bleId || "no MAC"}
            </span>
            {d.role && <span class="tag">{d.role}</span>}
          </div>
        </div>
        <div class="row-actions">
          <button type="button" class="btn btn-small" aria-expanded={p.editing} onClick={() => p.onEdit(!p.editing)} data-testid="govee-edit">
            Edit
          </button>
          <button type="button" class="btn btn-small btn-ghost" disabled={changing.value} onClick={p.onRemove} data-testid="govee-remove">
            Remove
          </button>
        </div>
      </div>
      <Presence status={status} />
      {p.editing && <DeviceForm device={d} onClose={p.onSaved} />}
    </li>
  );
}

/** A row's identity: a light that moves in the list, or is replaced at its place, is another row. */
function rowKey(d: GoveeDevice): string {
  return `${d.index}|${d.sku}|${d.name}|${d.bleId}`;
}

function DevicesPanel() {
  const c = config.value;
  const devices = c?.devices ?? [];
  const statuses = statusRows(devices, report.value);
  /** The one open form: "new", or the edited light's row key. */
  const [open, setOpen] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const mounted = useMounted();
  const closeForm = (done: Outcome | null) => {
    if (!mounted.current) return;
    setOpen(null);
    if (done) setOutcome(done);
  };
  const toggle = (which: string, wanted: boolean) => {
    setOutcome(null);
    setOpen(wanted ? which : null);
  };
  const remove = (d: GoveeDevice) => {
    const label = d.name || d.sku || `light #${d.index + 1}`;
    confirmRequest.value = {
      title: `Remove “${label}”?`,
      body: `It leaves the list in config.yaml${d.bleId ? ` (MAC ${d.bleId})` : ""}, and Beatforge stops sending it colours.`,
      confirmLabel: "Remove",
      onConfirm: async () => {
        setOutcome(null);
        const res = await changeDevices(d, () => del(`${DEVICES}/${d.index}`), `Removed “${label}”.`, "Not removed");
        if (res && mounted.current) setOutcome(res.outcome);
      },
    };
  };
  return (
    <section class="panel wide" aria-labelledby="govee-devices-title" data-panel="govee-devices" data-loaded={c ? "yes" : "no"}>
      <div class="panel-head">
        <h2 id="govee-devices-title">Lights</h2>
        <button type="button" class="btn btn-small" aria-expanded={open === "new"} disabled={!c} onClick={() => toggle("new", open !== "new")} data-testid="govee-add">
          Add manually
        </button>
      </div>
      {open === "new" && <DeviceForm device={null} onClose={closeForm} />}
      {c && !devices.length && <p class="muted small">No light is listed. Scan the network below, or add one by its SKU.</p>}
      <ul class="govee-list">
        {devices.map((d, i) => (
          <DeviceRow
            key={rowKey(d)}
            d={d}
            status={statuses[i]}
            editing={open === rowKey(d)}
            onEdit={(wanted) => toggle(rowKey(d), wanted)}
            onRemove={() => remove(d)}
            onSaved={closeForm}
          />
        ))}
      </ul>
      <Result outcome={outcome} testid="govee-result" />
      {statusError.value && (
        <p class="warn-text small" data-testid="govee-status-error">
          {statusError.value}
        </p>
      )}
    </section>
  );
}

function ScanProgress({ kind, started }: { kind: ScanKind; started: number }) {
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    const t = setInterval(() => setNow(performance.now()), PROGRESS_FRAME_MS);
    return () => clearInterval(t);
  }, []);
  const p = scanProgress(now - started);
  const percent = Math.round(p.fraction * 100);
  return (
    <div class="discover-progress" role="status" data-testid="govee-progress" data-kind={kind}>
      <div class="progress-text">
        <span>
          {kind === "autopopulate" ? "Auto-populate: " : ""}
          {p.text}
        </span>
      </div>
      <span class="meter-track" role="progressbar" aria-label="Scan window" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <span class="meter-fill" style={{ width: `${percent}%` }} />
      </span>
    </div>
  );
}

function FoundRow({ f, added }: { f: Found; added: boolean }) {
  const add = async () => {
    foundResult.value = null;
    const res = await changeDevices(null, () => post(DEVICES, foundBody(f)), `Added ${f.sku || "the light"}${f.ip ? ` (${f.ip})` : ""}.`, "Not added");
    if (res) foundResult.value = res.outcome;
  };
  return (
    <li class="govee-row" data-testid="govee-found-row" data-sku={f.sku} data-ip={f.ip} data-bt-mac={f.btMac}>
      <div class="rig-head">
        <div class="rig-body">
          <div class="rig-name mono">{f.sku || "unknown SKU"}</div>
          <div class="rig-meta">
            <span class="mono">{f.ip || "no IP"}</span>
            <span class="mono">{f.btMac || "no MAC"}</span>
          </div>
        </div>
        <div class="row-actions">
          {added ? (
            <span class="tag tag-good" data-testid="govee-found-added">
              Added
            </span>
          ) : (
            <button type="button" class="btn btn-small btn-primary" disabled={changing.value} onClick={add} data-testid="govee-found-add">
              Add
            </button>
          )}
        </div>
      </div>
    </li>
  );
}

function FoundList({ lights }: { lights: Found[] }) {
  const devices = config.value?.devices ?? [];
  const n = lights.length;
  return (
    <div class="review">
      <p class="small" data-testid="govee-found-summary">
        {n
          ? `Found ${n} ${n === 1 ? "light" : "lights"} on the network.`
          : "No light answered. Check that the lights are powered and on the same network as this computer."}
      </p>
      {n > 0 && (
        <ul class="govee-list">
          {lights.map((f, i) => (
            <FoundRow key={`${i}|${f.ip}|${f.btMac}`} f={f} added={isConfigured(f, devices)} />
          ))}
        </ul>
      )}
      <Result outcome={foundResult.value} testid="govee-found-result" />
    </div>
  );
}

function ScanPanel() {
  const running = scan.value;
  return (
    <section class="panel full" aria-labelledby="govee-scan-title" data-panel="govee-scan" data-state={running ? running.kind : "idle"}>
      <div class="panel-head">
        <h2 id="govee-scan-title">Find lights on the network</h2>
        <div class="row-actions">
          <button type="button" class="btn btn-small" disabled={running !== null} onClick={() => runScan("scan")} data-testid="govee-scan">
            {running?.kind === "scan" ? "Scanning…" : "Scan"}
          </button>
          <button type="button" class="btn btn-small" disabled={running !== null || changing.value} onClick={() => runScan("autopopulate")} data-testid="govee-autopopulate">
            {running?.kind === "autopopulate" ? "Auto-populating…" : "Auto-populate"}
          </button>
        </div>
      </div>
      <p class="muted small">
        A scan listens for 3 seconds for the lights that answer on the local network. Auto-populate adds each one that is not listed
        yet and turns Govee output on.
      </p>
      {running && <ScanProgress kind={running.kind} started={running.started} />}
      {scanError.value && (
        <p class="error-text" role="alert" data-testid="govee-error">
          {scanError.value}
        </p>
      )}
      <Result outcome={scanResult.value} testid="govee-autopopulate-result" />
      {found.value && <FoundList lights={found.value} />}
    </section>
  );
}

/** The Govee tab: the output switch, the configured lights with their presence and live colour, and LAN scans. */
export function GoveeTab() {
  const epoch = connectionEpoch.value;
  useEffect(() => {
    loadConfig();
  }, [epoch]);
  useEffect(() => {
    const p = poll(checkStatus, STATUS_PERIOD_MS);
    statusPoll = p;
    return () => {
      p.stop();
      if (statusPoll === p) statusPoll = null;
    };
  }, []);
  return (
    <div class="grid govee-tab">
      {loadError.value && (
        <p class="banner banner-error full" role="alert" data-testid="govee-error">
          {loadError.value}
        </p>
      )}
      <OutputPanel />
      <DevicesPanel />
      <ScanPanel />
    </div>
  );
}
