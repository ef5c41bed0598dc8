import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { del, get, post, put, type ApiResult } from "../lib/api";
import { text } from "../lib/coerce";
import {
  PROTOCOLS,
  addOutcome,
  addressNeeds,
  enabledOutcome,
  nodeBody,
  nodeHealth,
  personalityText,
  planAdd,
  progressView,
  protocolLabel,
  readDiscoverStatus,
  readDiscovery,
  readEnabled,
  readNodes,
  readSettings,
  replacementsHold,
  repatchBody,
  repatchOutcome,
  restartStillNeeded,
  reviewDrafts,
  reviewRows,
  type AddPlan,
  type Discovered,
  type Discovery,
  type DiscoverStatus,
  type DmxNode,
  type DmxSettings,
  type RestartMark,
  type RowDraft,
  type RowView,
} from "../lib/dmx";
import { connectionEpoch, markRestart, snapshot } from "../lib/live";
import { askSuggestion, readFixtures, readReload, slotsText, templateTitle, type Reload, type RigFixture } from "../lib/rig";
import { changeOutcome } from "../lib/settings";
import { confirmRequest, type Outcome } from "../lib/ui";
import { TemplatePicker, loadCatalog, templatesById } from "./Catalog";
import { Problem, RoleSelect, TextField } from "./Fields";
import { Busy, OutcomeLine, ReloadReport } from "./OutcomeLine";
import { Switch, useMounted, useToggle } from "./Switch";

const DMX = "/api/dmx";
const NODES = "/api/dmx/nodes";
const DISCOVER = "/api/dmx/discover";
const RIG = "/api/fixtures";
// A walk takes from seconds to a minute on a big rig; the server ends it by its own deadline first.
const DISCOVER_TIMEOUT_MS = 120000;
const STATUS_PERIOD_MS = 500;
// Adding stamps templates and reloads the show; a re-patch waits for the fixture's acknowledgement.
const ADD_TIMEOUT_MS = 30000;
const REPATCH_TIMEOUT_MS = 30000;

// What the tab keeps across visits: a discovery, an add or a re-patch may still run while another
// tab is shown, and the review of what was found stays until it is added or discarded.
type Walk = "idle" | "own" | "other";
const walk = signal<Walk>("idle");
const walkStatus = signal<DiscoverStatus | null>(null);
const walkError = signal("");
const review = signal<{ discovery: Discovery; drafts: RowDraft[] } | null>(null);
/** Why a row has no address filled in, by UID. */
const addressNotes = signal<Record<string, string>>({});
const adding = signal(false);
const addResult = signal<{ outcome: Outcome; reload: Reload | null } | null>(null);
const rig = signal<RigFixture[] | null>(null);
const rigError = signal("");
/** The UID being re-patched, and the last answer for each UID. */
const repatching = signal<string | null>(null);
const repatchResults = signal<Record<string, Outcome>>({});
const outputRestart = signal<RestartMark | null>(null);
const nodesRestart = signal<RestartMark | null>(null);

const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));

async function loadRig() {
  const r = await get(RIG);
  if (r.ok) {
    rig.value = readFixtures(r.data.fixtures);
    rigError.value = "";
  } else rigError.value = `Could not read the fixture list: ${r.error}`;
  return r.ok ? rig.value : null;
}

/** Shows a walk's progress until `over()`. A walk seen from another window ends when the server says so. */
async function followWalk(over: () => boolean) {
  while (!over()) {
    const r = await get(`${DISCOVER}/status`);
    if (over()) return;
    const s = r.ok ? readDiscoverStatus(r.data) : null;
    // Before the server has started this walk its status still describes the last one.
    if (s?.running) walkStatus.value = s;
    else if (walk.value === "other") {
      walk.value = "idle";
      walkStatus.value = null;
      return;
    }
    await wait(STATUS_PERIOD_MS);
  }
}

async function watchOtherWalk() {
  if (walk.value !== "idle") return;
  const r = await get(`${DISCOVER}/status`);
  const s = r.ok ? readDiscoverStatus(r.data) : null;
  if (!s?.running || walk.value !== "idle") return;
  walk.value = "other";
  walkStatus.value = s;
  followWalk(() => walk.value !== "other");
}

/** Fills the rows that reported no address with free blocks, one block per universe. */
async function fillAddresses(found: Discovered[], drafts: RowDraft[]) {
  for (const need of addressNeeds(found, drafts)) {
    const s = await askSuggestion(need.channels, need.universe);
    const now = review.value;
    if (now?.discovery.fixtures !== found) return;
    if (s.address !== null) {
      const start = s.address;
      const next = now.drafts.slice();
      for (const { row, offset } of need.rows) if (!next[row].address.trim()) next[row] = { ...next[row], address: String(start + offset) };
      review.value = { ...now, drafts: next };
      continue;
    }
    const why = s.full
      ? `No free block of ${need.channels} channels on universe ${need.universe} for the fixtures that reported no address (${s.error}).`
      : `No address was suggested: ${s.error}`;
    const notes = { ...addressNotes.value };
    for (const { row } of need.rows) notes[found[row].uid] = `${why} Type one.`;
    addressNotes.value = notes;
  }
}

async function discover() {
  if (walk.value !== "idle" || adding.value) return;
  walk.value = "own";
  walkStatus.value = null;
  walkError.value = "";
  addResult.value = null;
  let finished = false;
  followWalk(() => finished);
  const r = await post(DISCOVER, null, DISCOVER_TIMEOUT_MS);
  finished = true;
  walk.value = "idle";
  walkStatus.value = null;
  if (!r.ok) {
    walkError.value = r.status ? r.error : `Discovery did not finish: ${r.error}`;
    return;
  }
  const discovery = readDiscovery(r.data);
  const before = review.value;
  const drafts = reviewDrafts(discovery.fixtures, before && { found: before.discovery.fixtures, drafts: before.drafts });
  review.value = { discovery, drafts };
  addressNotes.value = {};
  await fillAddresses(discovery.fixtures, drafts);
}

async function sendAdd(plan: AddPlan, included: boolean[]) {
  const started = review.value;
  adding.value = true;
  addResult.value = null;
  let outcome: Outcome | null = null;
  // Replaced fixtures are named by index: the list must still have them where the review saw them.
  if (plan.replacing.length) {
    const now = await loadRig();
    if (!now) outcome = { text: `Not added: ${rigError.value}`, level: "error" };
    else if (!replacementsHold(plan.replacing, now)) {
      outcome = { text: "Not added: the fixture list changed while you reviewed. The overlaps are shown afresh; check them and add again.", level: "error" };
    }
  }
  let reload: Reload | null = null;
  if (!outcome) {
    const r = await post(`${DISCOVER}/add`, plan.body, ADD_TIMEOUT_MS);
    outcome = addOutcome(r);
    if (r.ok) {
      reload = readReload(r.data.reload);
      rig.value = readFixtures(r.data.fixtures);
      // The added rows leave the review; the ones left out stay for later.
      const cur = review.value;
      if (cur && started && cur.discovery === started.discovery) {
        const left = (_: unknown, i: number) => !included[i];
        const fixtures = cur.discovery.fixtures.filter(left);
        review.value = fixtures.length ? { discovery: { ...cur.discovery, fixtures }, drafts: cur.drafts.filter(left) } : null;
      }
    }
  }
  addResult.value = { outcome, reload };
  adding.value = false;
}

async function repatch(f: RigFixture, body: { fixture_index: number; address: number }): Promise<boolean> {
  repatching.value = f.rdmUid;
  let outcome: Outcome;
  let ok = false;
  // The route finds the fixture by its index: the list must still have it there.
  const now = await loadRig();
  if (!now) outcome = { text: `Not re-patched: ${rigError.value}`, level: "error" };
  else if (now[f.index]?.rdmUid !== f.rdmUid) {
    outcome = { text: "Not re-patched: the fixture list changed in the meantime. It is shown afresh; check it and try again.", level: "error" };
  } else {
    const r = await post(`${DMX}/repatch`, body, REPATCH_TIMEOUT_MS);
    if (r.ok) rig.value = readFixtures(r.data.fixtures);
    ok = r.ok;
    outcome = repatchOutcome(r, now[f.index], body.address);
  }
  repatchResults.value = { ...repatchResults.value, [f.rdmUid]: outcome };
  repatching.value = null;
  return ok;
}

function RestartHint({ mark, testid }: { mark: RestartMark | null; testid: string }) {
  if (!restartStillNeeded(mark, snapshot.value?.uptime ?? null)) return null;
  return (
    <p class="warn-text small" role="status" data-testid={testid}>
      Restart Beatforge to apply this: the running output keeps its old settings until then.
    </p>
  );
}

function OutputPanel(p: { settings: DmxSettings | null; onChange: (patch: Partial<DmxSettings>) => void }) {
  const { settings } = p;
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [protocol, setProtocol] = useState<string | null>(null);
  const mounted = useMounted();
  const enabled = useToggle(
    (on) => put(`${DMX}/enabled`, { enabled: on }),
    (_on, r) => {
      p.onChange({ enabled: readEnabled(r.data.enabled) });
      setOutcome(enabledOutcome(r));
      if (r.data.restart_required === true) outputRestart.value = markRestart();
    },
  );
  const toggle = (on: boolean) => {
    setOutcome(null);
    enabled.toggle(on);
  };
  const pickProtocol = async (wanted: string) => {
    if (!settings || protocol !== null || wanted === settings.protocol) return;
    setProtocol(wanted);
    setOutcome(null);
    const r = await put(`${DMX}/protocol`, { protocol: wanted });
    if (!mounted.current) return;
    setProtocol(null);
    const taken = text(r.data.protocol, 40) || wanted;
    if (r.ok) {
      p.onChange({ protocol: taken });
      if (r.data.restart_required === true) outputRestart.value = markRestart();
    }
    setOutcome(changeOutcome(r, `Protocol set to ${protocolLabel(taken)}.`, "Protocol not changed"));
  };
  const shown = protocol ?? settings?.protocol ?? "artnet";
  return (
    <section class="panel" aria-labelledby="dmx-output-title" data-panel="dmx-output" data-mode={settings?.enabled ?? ""}>
      <h2 id="dmx-output-title">Output</h2>
      <Switch label="Send DMX" on={settings ? settings.enabled === "on" : null} pending={enabled.pending} onToggle={toggle} testid="dmx-enabled" />
      {settings?.enabled === "auto" && (
        <p class="muted small" data-testid="dmx-enabled-auto">
          Automatic: at start-up Beatforge sends DMX when a listed node answers, or when there are fixtures and no node is
          listed. The switch sets it on or off instead.
        </p>
      )}
      <label class="field">
        <span>Protocol</span>
        <select
          value={shown}
          disabled={!settings || protocol !== null}
          onChange={(e) => pickProtocol((e.currentTarget as HTMLSelectElement).value)}
          data-testid="dmx-protocol"
        >
          {!PROTOCOLS.some((x) => x.id === shown) && <option value={shown}>{shown} (unknown)</option>}
          {PROTOCOLS.map((x) => (
            <option key={x.id} value={x.id}>
              {x.label}
            </option>
          ))}
        </select>
      </label>
      <OutcomeLine outcome={enabled.outcome ?? outcome} testid="dmx-output-result" />
      <RestartHint mark={outputRestart.value} testid="dmx-restart-hint" />
    </section>
  );
}

/** What the node list's parts get to change it; one change runs at a time. */
interface NodeChange {
  busy: boolean;
  /**
   * Runs a change and takes the list from its answer. With a node, the change is made only while
   * the list still has that node at that place (another window may have changed it).
   */
  run: (node: DmxNode | null, call: () => Promise<ApiResult>, done: string, failed: string) => Promise<boolean>;
}

function NodeForm(p: { node: DmxNode | null; nodes: DmxNode[]; change: NodeChange; onDone?: () => void }) {
  const { node } = p;
  const [ip, setIp] = useState(node?.ip ?? "");
  const [universe, setUniverse] = useState(String(node?.universe ?? 0));
  const [problem, setProblem] = useState("");
  const prefix = node ? "node-edit" : "node-add";
  const submit = async (e: Event) => {
    e.preventDefault();
    const checked = nodeBody(ip, universe, p.nodes, node?.index ?? null);
    if ("error" in checked) return setProblem(checked.error);
    setProblem("");
    const { body } = checked;
    const where = `${body.ip} (universe ${body.universe})`;
    const ok = node
      ? await p.change.run(node, () => put(`${NODES}/${node.index}`, body), `Saved ${where}.`, "Not saved")
      : await p.change.run(null, () => post(NODES, body), `Added ${where}.`, "Not added");
    if (!ok) return;
    if (!node) setIp("");
    p.onDone?.();
  };
  return (
    <form class="form node-form" onSubmit={submit} data-testid={node ? "node-editor" : "node-add-form"}>
      <div class="node-fields">
        <TextField label="IP address" value={ip} onInput={setIp} placeholder="192.168.1.50" testid={`${prefix}-ip`} />
        <TextField label="Universe" value={universe} onInput={setUniverse} numeric testid={`${prefix}-universe`} />
        <div class="form-actions">
          <button type="submit" class="btn btn-primary btn-small" disabled={p.change.busy} data-testid={node ? "node-save" : "node-add"}>
            {node ? "Save" : "Add node"}
          </button>
          {node && (
            <button type="button" class="btn btn-small" onClick={p.onDone}>
              Cancel
            </button>
          )}
        </div>
      </div>
      <Problem text={problem} testid={`${prefix}-problem`} />
    </form>
  );
}

function NodeRow(p: { node: DmxNode; nodes: DmxNode[]; change: NodeChange }) {
  const { node } = p;
  const [editing, setEditing] = useState(false);
  const h = nodeHealth(node.ip, snapshot.value ? snapshot.value.dmx.nodes : null);
  const remove = () => {
    confirmRequest.value = {
      title: `Remove the node ${node.ip || `#${node.index + 1}`}?`,
      body: `Universe ${node.universe} stops going to this address once Beatforge restarts.`,
      confirmLabel: "Remove",
      onConfirm: () => p.change.run(node, () => del(`${NODES}/${node.index}`), `Removed ${node.ip || "the node"}.`, "Not removed"),
    };
  };
  return (
    <li class="node-row" data-testid="node-row" data-index={node.index} data-ip={node.ip}>
      <div class="node-head">
        <span class="node-health" data-testid="node-health" data-state={h.state}>
          <span class="dot" aria-hidden="true" />
          <span class="node-ip mono" data-testid="node-ip">
            {node.ip || "(no IP)"}
          </span>
          <span class="tag" data-testid="node-universe">
            Universe {node.universe}
          </span>
          {h.name && <span class="node-name">{h.name}</span>}
          <span class="node-age" data-testid="node-age">
            {h.text}
          </span>
        </span>
        <div class="row-actions">
          <button type="button" class="btn btn-small" aria-expanded={editing} onClick={() => setEditing(!editing)} data-testid="node-edit">
            Edit
          </button>
          <button type="button" class="btn btn-small btn-ghost" disabled={p.change.busy} onClick={remove} data-testid="node-delete">
            Delete
          </button>
        </div>
      </div>
      {editing && <NodeForm node={node} nodes={p.nodes} change={p.change} onDone={() => setEditing(false)} />}
    </li>
  );
}

function NodesPanel(p: { nodes: DmxNode[] | null; onNodes: (nodes: DmxNode[]) => void }) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const mounted = useMounted();
  const nodes = p.nodes ?? [];
  const run: NodeChange["run"] = async (node, call, done, failed) => {
    if (busy) return false;
    setBusy(true);
    setOutcome(null);
    if (node) {
      const fresh = await get(NODES);
      const now = fresh.ok ? readNodes(fresh.data.nodes) : null;
      if (!mounted.current) return false;
      if (now) p.onNodes(now);
      const same = now?.[node.index];
      if (!same || same.ip !== node.ip || same.universe !== node.universe) {
        setBusy(false);
        setOutcome({
          text: now ? `${failed}: the node list changed in the meantime. It is shown afresh; check it and try again.` : `${failed}: ${fresh.error}`,
          level: "error",
        });
        return false;
      }
    }
    const r = await call();
    if (!mounted.current) return r.ok;
    setBusy(false);
    if (r.ok) {
      p.onNodes(readNodes(r.data.nodes));
      if (r.data.restart_required === true) nodesRestart.value = markRestart();
    }
    setOutcome(changeOutcome(r, done, failed));
    return r.ok;
  };
  const change: NodeChange = { busy, run };
  return (
    <section class="panel wide" aria-labelledby="dmx-nodes-title" data-panel="dmx-nodes" data-loaded={p.nodes ? "yes" : "no"}>
      <h2 id="dmx-nodes-title">Art-Net nodes</h2>
      {p.nodes && !nodes.length && <p class="muted small">No node is listed: DMX goes to every node on the network (broadcast).</p>}
      <ul class="node-list">
        {nodes.map((n) => (
          <NodeRow key={`${n.index}|${n.ip}|${n.universe}`} node={n} nodes={nodes} change={change} />
        ))}
      </ul>
      <NodeForm node={null} nodes={nodes} change={change} />
      <OutcomeLine outcome={outcome} testid="nodes-result" />
      <RestartHint mark={nodesRestart.value} testid="nodes-restart-hint" />
    </section>
  );
}

function DiscoverProgress() {
  const s = walkStatus.value;
  const p = progressView(s);
  return (
    <div class="discover-progress" role="status" data-testid="discover-progress" data-phase={s?.phase ?? ""} data-done={s?.done ?? 0} data-total={s?.total ?? 0}>
      <div class="progress-text">
        <span data-testid="discover-phase">
          {p.label}
          {walk.value === "other" ? " (started in another window)" : ""}…
        </span>
        <span data-testid="discover-count">{p.count}</span>
      </div>
      {p.fraction === null ? (
        <span class="meter-track busy-track" aria-hidden="true">
          <span class="busy-fill" />
        </span>
      ) : (
        <span class="meter-track" role="progressbar" aria-label="Fixtures asked" aria-valuemin={0} aria-valuemax={s?.total} aria-valuenow={s?.done}>
          <span class="meter-fill" style={{ width: `${Math.round(p.fraction * 100)}%` }} />
        </span>
      )}
    </div>
  );
}

function DiscoveredRow(p: { f: Discovered; d: RowDraft; v: RowView; note: string; onChange: (patch: Partial<RowDraft>) => void }) {
  const { f, d, v } = p;
  const t = v.template;
  const [picking, setPicking] = useState(false);
  const personality = personalityText(f);
  const setKeep = (index: number, replace: boolean) => p.onChange({ keep: replace ? d.keep.filter((k) => k !== index) : [...d.keep, index] });
  return (
    <li class={`disc-row${d.include ? "" : " excluded"}`} data-testid="discovered-row" data-uid={f.uid} data-included={d.include ? "yes" : "no"}>
      <div class="disc-head">
        <label class="check">
          <input type="checkbox" checked={d.include} onChange={(e) => p.onChange({ include: (e.currentTarget as HTMLInputElement).checked })} data-testid="discovered-include" />
          <span class="mono" data-testid="discovered-uid">
            {f.uid || "no UID"}
          </span>
        </label>
        <span class="disc-model" data-testid="discovered-model">
          {[f.manufacturer, f.model].filter(Boolean).join(" · ") || "Unknown fixture"}
        </span>
      </div>
      <dl class="facts">
        <dt>Footprint</dt>
        <dd data-testid="discovered-footprint">{f.footprint ? `${f.footprint} ch` : "unknown"}</dd>
        <dt>Patched at</dt>
        <dd data-testid="discovered-start" data-start={f.start}>
          {f.start ? slotsText(f.universe, f.start, f.footprint) : `U${f.universe} · address unknown`}
        </dd>
        {personality && (
          <>
            <dt>Personality</dt>
            <dd data-testid="discovered-personality">{personality}</dd>
          </>
        )}
        <dt>Node</dt>
        <dd>{f.sourceNodeIp || "—"}</dd>
      </dl>
      {f.personalities.length > 1 && (
        <details class="small">
          <summary>All {f.personalities.length} personalities</summary>
          <ol class="personalities">
            {f.personalities.map((desc, k) => (
              <li key={k} class={k + 1 === f.personality ? "current" : ""}>
                {desc || "(no description)"}
              </li>
            ))}
          </ol>
        </details>
      )}
      <div class="disc-fields">
        <TextField label="Name" value={d.name} onInput={(name) => p.onChange({ name })} testid="discovered-name" />
        <RoleSelect value={v.role} onChange={(role) => p.onChange({ role })} testid="discovered-role" />
        <TextField label={`Start address (${v.channels} ch)`} value={d.address} onInput={(address) => p.onChange({ address })} numeric testid="discovered-address" />
      </div>
      {p.note && !d.address.trim() && (
        <p class="warn-text small" data-testid="discovered-address-note">
          {p.note}
        </p>
      )}
      <div class="disc-template">
        <span>
          Template:{" "}
          <strong data-testid="discovered-template" data-template={d.templateId}>
            {t ? `${templateTitle(t)} · ${t.channels} ch` : d.templateId || "Custom fixture"}
          </strong>
        </span>
        <button type="button" class="btn btn-small" aria-expanded={picking} onClick={() => setPicking(!picking)} data-testid="discovered-pick">
          {picking ? "Close" : "Choose template"}
        </button>
      </div>
      {picking && (
        <TemplatePicker
          picked={d.templateId}
          onPick={(templateId) => {
            p.onChange({ templateId });
            setPicking(false);
          }}
          withCustom
          initialQuery={f.model}
          testid="discovered-picker"
        />
      )}
      {v.note && (
        <p class="muted small" data-testid="discovered-channels-note">
          {v.note}
        </p>
      )}
      {v.overlaps.map(({ candidate, replaced, text }) => (
        <label key={candidate.index} class={`check overlap ${replaced ? "warn-text" : "muted"}`} data-testid="overlap-warning" data-index={candidate.index} data-replace={replaced ? "yes" : "no"}>
          <input type="checkbox" checked={replaced} onChange={(e) => setKeep(candidate.index, (e.currentTarget as HTMLInputElement).checked)} data-testid="overlap-replace" />
          {text}
        </label>
      ))}
      {v.clash.length > 0 && (
        <p class="warn-text small" data-testid="row-clash">
          Shares channels with {v.clash.map((n) => `“${n}”`).join(", ")} in this list.
        </p>
      )}
    </li>
  );
}

function discoverySummary(d: Discovery): string {
  const n = d.fixtures.length;
  const where = d.broadcastUsed ? "every node on the network (no node is listed)" : d.configuredNodes.join(", ");
  if (!n) return `No RDM fixture answered on ${where}. Check that the fixtures are powered and connected, and that RDM is on at the node.`;
  return `Found ${n} ${n === 1 ? "fixture" : "fixtures"} on ${where}. Check each row, then add the ticked ones.`;
}

function Review() {
  const [problem, setProblem] = useState("");
  const rv = review.value;
  if (!rv) return null;
  const { fixtures } = rv.discovery;
  const templates = templatesById.value;
  const views = reviewRows(fixtures, rv.drafts, templates, rig.value);
  const count = rv.drafts.filter((d) => d.include).length;
  const update = (i: number, patch: Partial<RowDraft>) => {
    const cur = review.value;
    if (cur?.discovery !== rv.discovery) return;
    review.value = { ...cur, drafts: cur.drafts.map((d, j) => (j === i ? { ...d, ...patch } : d)) };
  };
  const add = () => {
    setProblem("");
    addResult.value = null;
    const plan = planAdd(fixtures, rv.drafts, templates, rig.value);
    if ("error" in plan) return setProblem(plan.error);
    const included = rv.drafts.map((d) => d.include);
    if (!plan.replacing.length) return sendAdd(plan, included);
    const n = plan.replacing.length;
    confirmRequest.value = {
      title: n === 1 ? `Replace “${plan.replacing[0].name}”?` : `Replace ${n} fixtures?`,
      body:
        `${plan.replacing.map((c) => `${c.name} (${slotsText(c.universe, c.address, c.channels)})`).join(", ")} ${n === 1 ? "leaves" : "leave"} config.yaml, ` +
        "and the discovered fixtures take their channels. Untick “will replace” on a row to keep a fixture.",
      confirmLabel: "Replace and add",
      onConfirm: () => sendAdd(plan, included),
    };
  };
  const discard = () => {
    confirmRequest.value = {
      title: "Discard the discovered fixtures?",
      body: "Nothing is added. Discover again to see them anew.",
      confirmLabel: "Discard",
      onConfirm: () => {
        review.value = null;
        addResult.value = null;
      },
    };
  };
  return (
    <div class="review" data-testid="discover-review">
      <p class="small" data-testid="discover-summary">
        {discoverySummary(rv.discovery)}
      </p>
      <ul class="disc-list">
        {fixtures.map((f, i) => (
          <DiscoveredRow
            key={f.uid || i}
            f={f}
            d={rv.drafts[i]}
            v={views[i]}
            note={addressNotes.value[f.uid] ?? ""}
            onChange={(patch) => update(i, patch)}
          />
        ))}
      </ul>
      <Problem text={problem} testid="add-problem" />
      <div class="form-actions">
        {fixtures.length > 0 && (
          <button type="button" class="btn btn-primary" disabled={adding.value || walk.value !== "idle" || !count} onClick={add} data-testid="add-selected">
            {adding.value ? "Adding…" : `Add selected (${count})`}
          </button>
        )}
        <button type="button" class="btn btn-small btn-ghost" disabled={adding.value} onClick={discard} data-testid="discover-discard">
          Discard list
        </button>
      </div>
      {adding.value && <Busy label="Adding the fixtures and reloading the show…" testid="add-busy" />}
    </div>
  );
}

function DiscoverPanel() {
  const running = walk.value !== "idle";
  const result = addResult.value;
  return (
    <section class="panel full" aria-labelledby="dmx-discover-title" data-panel="dmx-discover" data-state={running ? "running" : review.value ? "review" : "idle"}>
      <div class="panel-head">
        <h2 id="dmx-discover-title">Discover fixtures (RDM)</h2>
        <button type="button" class="btn btn-small" disabled={running || adding.value} onClick={discover} data-testid="discover-button">
          {walk.value === "own" ? "Discovering…" : "Discover fixtures"}
        </button>
      </div>
      <p class="muted small">
        Asks the fixtures behind the listed nodes (every node, when none is listed) what they are and where they are patched.
        The show's DMX output pauses while it runs, from a few seconds to a minute.
      </p>
      {running && <DiscoverProgress />}
      {walkError.value && (
        <p class="error-text" role="alert" data-testid="discover-error">
          {walkError.value}
        </p>
      )}
      <Review />
      <OutcomeLine outcome={result?.outcome ?? null} testid="add-result" />
      {result?.reload && <ReloadReport reload={result.reload} />}
    </section>
  );
}

function RepatchRow({ f }: { f: RigFixture }) {
  const [typed, setTyped] = useState("");
  const [problem, setProblem] = useState<Outcome | null>(null);
  const mounted = useMounted();
  const busy = repatching.value === f.rdmUid;
  const send = async (e: Event) => {
    e.preventDefault();
    if (repatching.value !== null) return;
    const checked = repatchBody(f, typed);
    if ("error" in checked) return setProblem({ text: checked.error, level: "error" });
    setProblem(null);
    if ((await repatch(f, checked.body)) && mounted.current) setTyped("");
  };
  return (
    <li class="repatch-row" data-testid="repatch-row" data-index={f.index} data-uid={f.rdmUid}>
      <form class="repatch-form" onSubmit={send}>
        <div class="rig-body">
          <div class="rig-name" data-testid="repatch-name">
            {f.name || "(no name)"}
          </div>
          <div class="rig-meta">
            <span class="mono" data-testid="repatch-uid">
              {f.rdmUid}
            </span>
            <span data-testid="repatch-current">{slotsText(f.universe, f.address, f.channels)}</span>
          </div>
        </div>
        <label class="field repatch-field">
          <span>New address</span>
          <input
            type="text"
            inputMode="numeric"
            value={typed}
            placeholder={String(f.address)}
            autocomplete="off"
            onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
            data-testid="repatch-address"
          />
        </label>
        <button type="submit" class="btn btn-primary btn-small" disabled={repatching.value !== null} data-testid="repatch-button">
          {busy ? "Re-patching…" : "Re-patch"}
        </button>
      </form>
      {busy && <Busy label="Setting the address over RDM…" testid="repatch-busy" />}
      <OutcomeLine outcome={busy ? null : (problem ?? repatchResults.value[f.rdmUid] ?? null)} testid="repatch-result" />
    </li>
  );
}

function RepatchPanel() {
  const all = rig.value;
  const fixtures = (all ?? []).filter((f) => f.rdmUid);
  return (
    <section class="panel full" aria-labelledby="dmx-repatch-title" data-panel="dmx-repatch" data-loaded={all ? "yes" : "no"}>
      <h2 id="dmx-repatch-title">Re-patch over RDM</h2>
      <p class="muted small">Moves a discovered fixture to a new start address from here; the entry in config.yaml follows once the fixture confirms.</p>
      {rigError.value && (
        <p class="error-text" role="alert">
          {rigError.value}
        </p>
      )}
      {all && !fixtures.length && <p class="muted">No fixture in the rig was added by discovery.</p>}
      <ul class="repatch-list">
        {fixtures.map((f) => (
          <RepatchRow key={`${f.index}|${f.rdmUid}`} f={f} />
        ))}
      </ul>
    </section>
  );
}

/** The DMX tab: output and protocol, the Art-Net nodes with their health, RDM discovery and re-patching. */
export function DmxTab() {
  const [settings, setSettings] = useState<DmxSettings | null>(null);
  const [loadError, setLoadError] = useState("");
  const mounted = useMounted();
  const epoch = connectionEpoch.value;
  useEffect(() => {
    get(DMX).then((r) => {
      if (!mounted.current) return;
      if (r.ok) {
        setSettings(readSettings(r.data));
        setLoadError("");
      } else setLoadError(`Could not read the DMX settings: ${r.error}`);
    });
    loadRig();
    loadCatalog();
    watchOtherWalk();
  }, [epoch]);
  const change = (patch: Partial<DmxSettings>) => setSettings((s) => (s ? { ...s, ...patch } : s));
  return (
    <div class="grid dmx-tab">
      {loadError && (
        <p class="banner banner-error full" role="alert">
          {loadError}
        </p>
      )}
      <OutputPanel settings={settings} onChange={change} />
      <NodesPanel nodes={settings?.nodes ?? null} onNodes={(nodes) => change({ nodes })} />
      <DiscoverPanel />
      <RepatchPanel />
    </div>
  );
}
