import { computed, signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { del, get, post, put, type ApiResult } from "../lib/api";
import { isObject } from "../lib/coerce";
import { connectionEpoch, snapshot } from "../lib/live";
import {
  DMX_SLOTS,
  MAX_UNIVERSE,
  askSuggestion,
  buildChannelMap,
  changeReport,
  editBody,
  fixtureDraft,
  footprint,
  namePreview,
  nextChannel,
  readChannelMap,
  readChannelTypes,
  readFixtures,
  readRigAnswer,
  refreshOutcome,
  roleLabel,
  sameFixture,
  slotsText,
  snapshotKey,
  takesPositions,
  templateTitle,
  typedWhole,
  type ChannelDraft,
  type ChannelType,
  type FixtureDraft,
  type Reload,
  type RigFixture,
  type Suggestion,
  type Template,
} from "../lib/rig";
import { confirmRequest, engineStatus, type Outcome } from "../lib/ui";
import { CATALOG, CUSTOM, TemplatePicker, catalog, loadCatalog, templatesById } from "./Catalog";
import { FixtureLight, channelValues, dimmerText } from "./FixtureCard";
import { Problem, RoleSelect, TextField } from "./Fields";
import { Busy, OutcomeLine, ReloadReport } from "./OutcomeLine";
import { useMounted } from "./Switch";

const RIG = "/api/fixtures";
// A refresh downloads the catalog anew: the server may take a minute.
const REFRESH_TIMEOUT_MS = 75000;

// What the tab keeps across visits: the channel types, a refresh that may still run, and the
// last reload's report. The catalog itself is shared (Catalog.tsx).
const channelTypes = signal<ChannelType[]>([]);
const templateDocs = new Map<string, Record<string, unknown>>();
const refreshing = signal(false);
const refreshResult = signal<Outcome | null>(null);
const lastReload = signal<Reload | null>(null);

/** The live output of each fixture, by the key the snapshot files it under. */
const liveByKey = computed(() => new Map((snapshot.value?.fixtures ?? []).map((f) => [f.key, f])));

async function loadChannelTypes() {
  if (channelTypes.value.length) return;
  const r = await get("/api/fixtures/channel-types");
  if (r.ok) channelTypes.value = readChannelTypes(r.data);
}

async function refreshCatalog() {
  if (refreshing.value) return;
  refreshing.value = true;
  refreshResult.value = null;
  const r = await post(`${CATALOG}/refresh`, null, REFRESH_TIMEOUT_MS);
  const { outcome, templates } = refreshOutcome(r);
  if (templates) {
    catalog.value = templates;
    templateDocs.clear();
  }
  refreshResult.value = outcome;
  refreshing.value = false;
}

/** A template's whole document (for its channel list), fetched once. */
function useTemplateDoc(id: string | null) {
  const [doc, setDoc] = useState<Record<string, unknown> | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    setError("");
    if (!id) return setDoc(null);
    const known = templateDocs.get(id);
    if (known) return setDoc(known);
    setDoc(null);
    let stale = false;
    get(`${CATALOG}/${encodeURIComponent(id)}`).then((r) => {
      if (stale) return;
      if (r.ok) {
        templateDocs.set(id, r.data);
        setDoc(r.data);
      } else setError(`Could not read the template: ${r.error}`);
    });
    return () => {
      stale = true;
    };
  }, [id]);
  return { doc, error };
}

/** Where the outcome of the last change shows: the add form, the rig list, or the row of that index. */
type Place = "add" | "rig" | number;

interface Change {
  place: Place;
  outcome: Outcome;
}

/** What the tab's parts get to change the rig; one change runs at a time. */
interface Rig {
  fixtures: RigFixture[];
  busy: boolean;
  last: Change | null;
  /**
   * Runs a change and takes the list from its answer. With a fixture, the change is made only
   * while the list still has that fixture at that place (another window may have changed it).
   * Resolves true when the server took it.
   */
  change: (place: Place, f: RigFixture | null, call: () => Promise<ApiResult>, done: (r: ApiResult) => string, failed: string) => Promise<boolean>;
}

/** The picked template: maker, model, channels and the role it suggests. */
function TemplateFacts({ t }: { t: Template }) {
  const { doc, error } = useTemplateDoc(t.id);
  const channels = useMemo(() => readChannelMap(doc?.channel_map), [doc]);
  return (
    <div class="template-facts" data-testid="template-facts" data-template={t.id}>
      <dl class="facts">
        <dt>Model</dt>
        <dd>{t.name}</dd>
        <dt>Maker</dt>
        <dd>{t.manufacturer || "—"}</dd>
        <dt>Channels</dt>
        <dd>{t.channels}</dd>
        <dt>Category</dt>
        <dd>{t.category || "—"}</dd>
        <dt>Suggested role</dt>
        <dd>{roleLabel(t.defaultRole)}</dd>
      </dl>
      {error && <p class="error-text">{error}</p>}
      {channels.length > 0 && (
        <ol class="chan-list" aria-label="Channels" data-testid="template-channels">
          {channels.map((c) => (
            <li key={c.number}>
              <span class="chan-num">{c.number}</span> {c.type}
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

/** The first free start for `count` copies of `channels` on `universe`, asked again on each change. */
function useSuggestion(channels: number | null, universe: number | null, count: number | null, rigSize: number) {
  const [s, setS] = useState<Suggestion | null>(null);
  const asked = useRef(0);
  useEffect(() => {
    const n = ++asked.current;
    if (channels === null || universe === null || count === null) return setS(null);
    askSuggestion(channels, universe, count).then((s) => {
      if (n === asked.current) setS(s);
    });
  }, [channels, universe, count, rigSize]);
  return s;
}

function AddPanel({ rig }: { rig: Rig }) {
  const [picked, setPicked] = useState<string | null>(null);
  const [count, setCount] = useState("1");
  const [universe, setUniverse] = useState("0");
  const [name, setName] = useState("");
  const [role, setRole] = useState<string | null>(null);
  const [address, setAddress] = useState("");
  const [problem, setProblem] = useState("");
  const template = picked ? (templatesById.value.get(picked) ?? null) : null;
  const chosen = picked === CUSTOM || template !== null;
  const channels = picked === CUSTOM ? 1 : (template?.channels ?? null);
  const copies = typedWhole(count, 1, DMX_SLOTS);
  const uni = typedWhole(universe, 0, MAX_UNIVERSE);
  const suggestion = useSuggestion(chosen ? channels : null, uni, copies, rig.fixtures.length);
  const shownRole = role ?? template?.defaultRole ?? "ambient";
  const base = name.trim() || template?.name || "New Fixture";
  const typedAddress = address.trim() !== "";
  const full = suggestion?.full === true && !typedAddress;

  const pick = (id: string) => {
    setPicked(id);
    setRole(null);
    setProblem("");
  };
  const add = async (e: Event) => {
    e.preventDefault();
    setProblem("");
    if (!chosen) return setProblem("Pick a template, or Custom fixture.");
    if (copies === null) return setProblem(`The count must be a whole number 1–${DMX_SLOTS}.`);
    if (uni === null) return setProblem(`The universe must be a whole number 0–${MAX_UNIVERSE}.`);
    const total = copies * Math.max(1, channels ?? 1);
    const start = typedAddress ? typedWhole(address, 1, DMX_SLOTS - total + 1) : null;
    if (typedAddress && start === null) {
      return setProblem(total > DMX_SLOTS ? `${total} channels do not fit a 512-channel universe.` : `The start address must be 1–${DMX_SLOTS - total + 1} for ${total} channels.`);
    }
    const body: Record<string, unknown> = { universe: uni, role: shownRole, count: copies };
    if (picked) body.template_id = picked;
    if (name.trim()) body.name = name.trim();
    if (start !== null) body.start_address = start;
    const ok = await rig.change("add", null, () => post(RIG, body), addedText, "Not added");
    if (ok) {
      setName("");
      setAddress("");
    }
  };
  return (
    <section class="panel" aria-labelledby="fixtures-add-title" data-panel="fixtures-add">
      <h2 id="fixtures-add-title">Add fixtures</h2>
      <TemplatePicker picked={picked} onPick={pick} withCustom testid="add-picker" />
      {template && <TemplateFacts t={template} />}
      {picked === CUSTOM && <p class="muted small">A custom fixture starts with one dimmer channel; open its channels in the rig list to describe it.</p>}
      <form class="form add-form" onSubmit={add}>
        <div class="field-row">
          <TextField label="Count" value={count} onInput={setCount} numeric testid="add-count" />
          <TextField label="Universe" value={universe} onInput={setUniverse} numeric testid="add-universe" />
        </div>
        <TextField label="Name" value={name} onInput={setName} placeholder={template?.name ?? "New Fixture"} testid="add-name" />
        <p class="muted small" data-testid="add-names">
          “{"{n}"}” in the name becomes the copy number. Names: {namePreview(base, copies ?? 1)}
        </p>
        <RoleSelect value={shownRole} onChange={setRole} testid="add-role" />
        <TextField
          label="Start address"
          value={address}
          onInput={setAddress}
          numeric
          placeholder={suggestion?.address ? String(suggestion.address) : ""}
          testid="add-address"
        />
        <AddressHint suggestion={suggestion} typed={typedAddress} universe={uni} onReset={() => setAddress("")} />
        <div class="form-actions">
          <button type="submit" class="btn btn-primary" disabled={rig.busy || !chosen || full} data-testid="add-submit">
            {rig.busy ? "Working…" : copies && copies > 1 ? `Add ${copies} fixtures` : "Add fixture"}
          </button>
        </div>
        <Problem text={problem} testid="add-problem" />
        {rig.last?.place === "add" && <OutcomeLine outcome={rig.last.outcome} testid="add-result" />}
      </form>
    </section>
  );
}

/** "Added “Wash 1”…": the copies are the last entries of the list in the answer. */
function addedText(r: ApiResult): string {
  const fixtures = readFixtures(r.data.fixtures);
  const n = Math.max(1, typeof r.data.added === "number" ? r.data.added : 1);
  const block = fixtures.slice(-n);
  if (!block.length) return "Added.";
  const first = block[0];
  const last = block[block.length - 1];
  const what = block.length === 1 ? `“${first.name}”` : `${block.length} fixtures, “${first.name}” to “${last.name}”,`;
  return `Added ${what} at ${slotsText(first.universe, first.address, last.address + last.channels - first.address)}.`;
}

function AddressHint(p: { suggestion: Suggestion | null; typed: boolean; universe: number | null; onReset: () => void }) {
  const s = p.suggestion;
  if (!s) return null;
  if (s.full) {
    return (
      <p class="warn-text small" role="status" data-testid="add-full">
        No room on universe {p.universe}: {s.error}
        {p.typed ? " The address you typed is used as given." : " Pick another universe or fewer copies."}
      </p>
    );
  }
  if (s.error) return <p class="error-text small" data-testid="add-suggest-error">{s.error}</p>;
  return (
    <p class="muted small" data-testid="add-suggested" data-address={s.address ?? ""}>
      {p.typed ? `Suggested: ${s.address}. ` : `The first free start, ${s.address}, is used unless you type one. `}
      {p.typed && (
        <button type="button" class="btn btn-small btn-ghost" onClick={p.onReset}>
          Use {s.address}
        </button>
      )}
    </p>
  );
}

/** The fixture's light as the live show drives it, from the same snapshot as the Show tab's cards. */
function LiveLook({ name }: { name: string }) {
  const f = liveByKey.value.get(snapshotKey(name)) ?? null;
  const paused = engineStatus.value.paused;
  return (
    <div class={`live-look${paused ? " paused" : ""}`} title={f ? channelValues(f) : "Not in the running show"} data-testid="live-look">
      <FixtureLight f={f} />
      <span class="live-level">{f ? dimmerText(f) : "not live"}</span>
    </div>
  );
}

/** An editor's buttons: its own first, then the one that sends (a submit without `onSend`) and Cancel. */
function EditorActions(p: { label: string; testid: string; disabled: boolean; onSend?: () => void; onCancel: () => void; children?: ComponentChildren }) {
  return (
    <div class="form-actions">
      {p.children}
      <button type={p.onSend ? "button" : "submit"} class="btn btn-primary btn-small" disabled={p.disabled} onClick={p.onSend} data-testid={p.testid}>
        {p.label}
      </button>
      <button type="button" class="btn btn-small" onClick={p.onCancel}>
        Cancel
      </button>
    </div>
  );
}

type Editor = "" | "edit" | "channels" | "restamp";

function EditForm({ f, rig, onClose }: { f: RigFixture; rig: Rig; onClose: () => void }) {
  const [d, setD] = useState<FixtureDraft>(() => fixtureDraft(f));
  const [problem, setProblem] = useState("");
  const set = (patch: Partial<FixtureDraft>) => setD({ ...d, ...patch });
  const save = async (e: Event) => {
    e.preventDefault();
    const checked = editBody(f, d);
    if ("error" in checked) return setProblem(checked.error);
    setProblem("");
    if (!Object.keys(checked.body).length) return onClose();
    const newName = typeof checked.body.name === "string" ? checked.body.name : f.name;
    if (await rig.change(f.index, f, () => put(`${RIG}/${f.index}`, checked.body), () => `Saved “${newName}”.`, "Not saved")) onClose();
  };
  return (
    <form class="form rig-editor" onSubmit={save} data-testid="fixture-edit">
      <TextField label="Name" value={d.name} onInput={(v) => set({ name: v })} testid="edit-name" />
      <div class="field-row">
        <TextField label="Universe" value={d.universe} onInput={(v) => set({ universe: v })} numeric testid="edit-universe" />
        <TextField label="Start address" value={d.address} onInput={(v) => set({ address: v })} numeric testid="edit-address" />
      </div>
      <RoleSelect value={d.role} onChange={(role) => set({ role })} testid="edit-role" />
      <Problem text={problem} testid="edit-problem" />
      <EditorActions label="Save" testid="edit-save" disabled={rig.busy} onCancel={onClose} />
    </form>
  );
}

function RestampForm({ f, rig, onClose }: { f: RigFixture; rig: Rig; onClose: () => void }) {
  const [picked, setPicked] = useState<string | null>(f.stampedFrom || null);
  const template = picked ? (templatesById.value.get(picked) ?? null) : null;
  const current = templatesById.value.get(f.stampedFrom);
  const ask = () => {
    if (!template) return;
    confirmRequest.value = {
      title: `Re-stamp “${f.name}”?`,
      body:
        `Its channels, channel count, maker and category are replaced by those of ${templateTitle(template)} (${template.channels} ch). ` +
        "Name, universe, address and role stay; anything else in its entry, such as channel edits or an RDM id, is dropped.",
      confirmLabel: "Re-stamp",
      onConfirm: async () => {
        const done = () => `Re-stamped “${f.name}” from ${templateTitle(template)}.`;
        if (await rig.change(f.index, f, () => put(`${RIG}/${f.index}`, { restamp_from: template.id }), done, "Not re-stamped")) onClose();
      },
    };
  };
  return (
    <div class="form rig-editor" data-testid="fixture-restamp">
      <p class="small">
        {f.stampedFrom ? (
          <>
            Stamped from <strong>{current ? templateTitle(current) : f.stampedFrom}</strong>
            {!current && catalog.value && " (not in the catalog now)"}. Re-stamp to take the template afresh, or pick another.
          </>
        ) : (
          "This fixture comes from no template. Pick one to take its channels."
        )}
      </p>
      <TemplatePicker picked={picked} onPick={setPicked} withCustom={false} testid="restamp-picker" />
      <EditorActions
        label={template ? `Re-stamp from ${template.name}` : "Pick a template"}
        testid="restamp-submit"
        disabled={rig.busy || !template}
        onSend={ask}
        onCancel={onClose}
      />
    </div>
  );
}

function ChannelRow(p: { d: ChannelDraft; types: ChannelType[]; onChange: (d: ChannelDraft) => void; onRemove: () => void }) {
  const { d } = p;
  const set = (patch: Partial<ChannelDraft>) => p.onChange({ ...d, ...patch });
  const known = p.types.some((t) => t.type === d.type);
  const hint = p.types.find((t) => t.type === d.type)?.description ?? (known || !p.types.length ? "" : "Not a channel type this version knows.");
  const value = (label: string, key: "lo" | "hi" | "def") => (
    <label class="field ch-value">
      <span>{label}</span>
      <input type="text" inputMode="numeric" value={d[key]} onInput={(e) => set({ [key]: (e.currentTarget as HTMLInputElement).value })} data-testid={`ch-${key}`} />
    </label>
  );
  return (
    <li class="ch-row" data-channel={d.number}>
      <div class="ch-fields">
        <label class="field ch-number">
          <span>Ch</span>
          <input type="text" inputMode="numeric" value={d.number} onInput={(e) => set({ number: (e.currentTarget as HTMLInputElement).value })} data-testid="ch-number" />
        </label>
        <label class="field ch-type">
          <span>Type</span>
          <select value={d.type} onChange={(e) => set({ type: (e.currentTarget as HTMLSelectElement).value })} data-testid="ch-type">
            {!known && <option value={d.type}>{d.type}</option>}
            {p.types.map((t) => (
              <option key={t.type} value={t.type}>
                {t.type}
              </option>
            ))}
          </select>
        </label>
        {value("Low", "lo")}
        {value("High", "hi")}
        {value("Default", "def")}
        <label class="check ch-invert">
          <input type="checkbox" checked={d.invert} onChange={(e) => set({ invert: (e.currentTarget as HTMLInputElement).checked })} data-testid="ch-invert" />
          Invert
        </label>
        <button type="button" class="btn btn-small btn-ghost ch-remove" onClick={p.onRemove} aria-label={`Remove channel ${d.number}`} data-testid="ch-remove">
          ✕
        </button>
      </div>
      {hint && <p class="muted small ch-hint">{hint}</p>}
      {takesPositions(d) && (
        <label class="field ch-positions">
          <span>Positions: one “value = label” a line, or a count of equal steps</span>
          <textarea rows={3} value={d.positions} onInput={(e) => set({ positions: (e.currentTarget as HTMLTextAreaElement).value })} data-testid="ch-positions" />
        </label>
      )}
    </li>
  );
}

function ChannelEditor({ f, rig, onClose }: { f: RigFixture; rig: Rig; onClose: () => void }) {
  const [drafts, setDrafts] = useState<ChannelDraft[]>(() => readChannelMap(f.channelMap));
  const [problem, setProblem] = useState("");
  useEffect(() => {
    loadChannelTypes();
  }, []);
  const built = buildChannelMap(drafts);
  const size = "map" in built ? footprint(built.map) : null;
  const update = (i: number, d: ChannelDraft) => setDrafts(drafts.map((x, j) => (j === i ? d : x)));
  const save = async (e: Event) => {
    e.preventDefault();
    if ("error" in built) return setProblem(built.error);
    setProblem("");
    const done = () => `Saved the ${drafts.length} channels of “${f.name}”.`;
    if (await rig.change(f.index, f, () => put(`${RIG}/${f.index}`, { channel_map: built.map }), done, "Channels not saved")) onClose();
  };
  return (
    <form class="form rig-editor" onSubmit={save} data-testid="channel-editor">
      <ul class="ch-list">
        {drafts.map((d, i) => (
          <ChannelRow key={i} d={d} types={channelTypes.value} onChange={(x) => update(i, x)} onRemove={() => setDrafts(drafts.filter((_, j) => j !== i))} />
        ))}
      </ul>
      <p class="muted small" data-testid="channel-footprint">
        {size !== null ? `Takes ${size} channels from ${f.address}${size !== f.channels ? ` (now ${f.channels})` : ""}.` : ""}
      </p>
      <Problem text={problem} testid="channel-problem" />
      <EditorActions label="Save channels" testid="channels-save" disabled={rig.busy} onCancel={onClose}>
        <button type="button" class="btn btn-small" onClick={() => setDrafts([...drafts, nextChannel(drafts)])} disabled={drafts.length >= DMX_SLOTS} data-testid="ch-add">
          Add channel
        </button>
      </EditorActions>
    </form>
  );
}

function RigRow({ f, rig }: { f: RigFixture; rig: Rig }) {
  const [open, setOpen] = useState<Editor>("");
  const template = templatesById.value.get(f.stampedFrom);
  const close = () => setOpen("");
  const toggle = (which: Editor) => setOpen(open === which ? "" : which);
  const remove = () => {
    confirmRequest.value = {
      title: `Delete “${f.name}”?`,
      body: `It leaves the rig and config.yaml (${slotsText(f.universe, f.address, f.channels)}). The show stops driving it at once.`,
      confirmLabel: "Delete",
      onConfirm: () => {
        const done = (r: ApiResult) => `Removed “${isObject(r.data.removed) && typeof r.data.removed.name === "string" ? r.data.removed.name : f.name}”.`;
        rig.change("rig", f, () => del(`${RIG}/${f.index}`), done, "Not deleted");
      },
    };
  };
  const maker = [f.manufacturer, template ? template.name : f.stampedFrom ? `template ${f.stampedFrom}` : "custom"].filter(Boolean).join(" · ");
  return (
    <li class="rig-row" data-index={f.index} data-testid="rig-row">
      <div class="rig-head">
        <LiveLook name={f.name} />
        <div class="rig-body">
          <div class="rig-name" data-testid="rig-name">
            {f.name || "(no name)"}
          </div>
          <div class="rig-meta">
            <span class="tag">{roleLabel(f.role)}</span>
            <span data-testid="rig-slots">{slotsText(f.universe, f.address, f.channels)}</span>
            <span>{f.channels} ch</span>
            {f.category && <span>{f.category}</span>}
          </div>
          <div class="rig-meta" data-testid="rig-maker">
            {maker}
          </div>
        </div>
        <div class="row-actions">
          {(["edit", "channels", "restamp"] as const).map((which) => (
            <button key={which} type="button" class="btn btn-small" aria-expanded={open === which} onClick={() => toggle(which)} data-testid={`open-${which}`}>
              {which === "edit" ? "Edit" : which === "channels" ? "Channels" : "Re-stamp"}
            </button>
          ))}
          <button type="button" class="btn btn-small btn-ghost" disabled={rig.busy} onClick={remove} data-testid="delete">
            Delete
          </button>
        </div>
      </div>
      {open === "edit" && <EditForm f={f} rig={rig} onClose={close} />}
      {open === "channels" && <ChannelEditor f={f} rig={rig} onClose={close} />}
      {open === "restamp" && <RestampForm f={f} rig={rig} onClose={close} />}
      {rig.last?.place === f.index && <OutcomeLine outcome={rig.last.outcome} testid="row-result" />}
    </li>
  );
}

function StatusPanel({ restartPending, count }: { restartPending: boolean; count: number | null }) {
  const reload = lastReload.value;
  const templates = catalog.value;
  return (
    <section class="panel full" aria-labelledby="fixtures-status-title" data-panel="fixtures-status">
      <div class="panel-head">
        <h2 id="fixtures-status-title">Rig and catalog</h2>
        <button type="button" class="btn btn-small" disabled={refreshing.value} onClick={refreshCatalog} data-testid="catalog-refresh">
          {refreshing.value ? "Refreshing catalog…" : "Refresh catalog"}
        </button>
      </div>
      <p class="muted small">
        {count === null ? "Reading the fixture list…" : `${count} ${count === 1 ? "fixture" : "fixtures"} in config.yaml`}
        {templates && ` · ${templates.length} templates in the catalog`}
      </p>
      {refreshing.value && <Busy label="Downloading the fixture catalog — this can take a minute." testid="catalog-refreshing" />}
      <OutcomeLine outcome={refreshResult.value} testid="catalog-refresh-result" />
      {restartPending && (
        <p class="warn-text" role="status" data-testid="restart-pending">
          config.yaml lists other fixtures than the show is running. The show takes them with the next change it can
          load, or at a restart of Beatforge.
        </p>
      )}
      {reload && <ReloadReport reload={reload} />}
    </section>
  );
}

/** The Fixtures tab: the rig in config.yaml with each fixture's live look, adding from the catalog, editing. */
export function FixturesTab() {
  const [fixtures, setFixtures] = useState<RigFixture[] | null>(null);
  const [restartPending, setRestartPending] = useState(false);
  const [loadError, setLoadError] = useState("");
  const [busy, setBusy] = useState(false);
  const [last, setLast] = useState<Change | null>(null);
  const mounted = useMounted();
  const epoch = connectionEpoch.value;

  const takeList = (d: Record<string, unknown>) => {
    const a = readRigAnswer(d);
    setFixtures(a.fixtures);
    setRestartPending(a.restartPending);
    if (a.reload !== undefined) lastReload.value = a.reload;
    // The show runs what the file lists again (fixed elsewhere): an earlier failure is over.
    else if (!a.restartPending && lastReload.value?.ok === false) lastReload.value = null;
    return a.fixtures;
  };
  const load = async () => {
    const r = await get(RIG);
    if (!mounted.current) return null;
    if (!r.ok) {
      setLoadError(`Could not read the fixture list: ${r.error}`);
      return null;
    }
    setLoadError("");
    return takeList(r.data);
  };
  useEffect(() => {
    load();
    loadCatalog();
  }, [epoch]);

  const change: Rig["change"] = async (place, f, call, done, failed) => {
    if (busy) return false;
    setBusy(true);
    setLast(null);
    let outcome: Outcome;
    let ok = false;
    const now = f ? await load() : null;
    if (f && !(now?.[f.index] && sameFixture(now[f.index], f))) {
      outcome = now
        ? { text: `${failed}: the fixture list changed in the meantime. It is shown afresh; check it and try again.`, level: "error" }
        : { text: `${failed}: the fixture list could not be read.`, level: "error" };
      place = "rig";
    } else {
      const r = await call();
      if (!mounted.current) return r.ok;
      ok = r.ok;
      if (r.ok) takeList(r.data);
      outcome = changeReport(r, r.ok ? done(r) : "", failed);
    }
    if (!mounted.current) return ok;
    setBusy(false);
    setLast({ place, outcome });
    return ok;
  };
  const rig: Rig = { fixtures: fixtures ?? [], busy, last, change };

  return (
    <div class="grid fixtures-tab">
      <StatusPanel restartPending={restartPending} count={fixtures?.length ?? null} />
      <AddPanel rig={rig} />
      <section class="panel wide" aria-labelledby="fixtures-rig-title" data-panel="fixtures-rig" data-loaded={fixtures ? "yes" : "no"}>
        <h2 id="fixtures-rig-title">Fixtures{fixtures ? ` (${fixtures.length})` : ""}</h2>
        {loadError && (
          <p class="error-text" role="alert">
            {loadError}
          </p>
        )}
        {rig.last?.place === "rig" && <OutcomeLine outcome={rig.last.outcome} testid="rig-result" />}
        {fixtures && fixtures.length === 0 && <p class="muted">No fixtures yet. Add some from the catalog.</p>}
        <ul class="rig-list">
          {fixtures?.map((f) => (
            <RigRow key={`${f.index}|${f.name}`} f={f} rig={rig} />
          ))}
        </ul>
      </section>
    </div>
  );
}
