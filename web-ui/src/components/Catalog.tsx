import { computed, signal } from "@preact/signals";
import { useMemo, useState } from "preact/hooks";
import { get } from "../lib/api";
import { categoriesOf, filterTemplates, readTemplates, type Template } from "../lib/rig";

// The fixture catalog as the tabs that pick templates share it: thousands of rows, fetched once
// per page and kept across tab visits.

export const CATALOG = "/api/fixtures/catalog";
// The list under the catalog search: enough to pick from, few enough to draw at once.
const SHOWN_TEMPLATES = 40;
/** The template id of a fixture added without a template. */
export const CUSTOM = "";

export const catalog = signal<Template[] | null>(null);
export const catalogError = signal("");
export const templatesById = computed(() => new Map((catalog.value ?? []).map((t) => [t.id, t])));

export async function loadCatalog(force = false) {
  if (catalog.value && !force) return;
  catalogError.value = "";
  const r = await get(CATALOG, 20000);
  if (r.ok) catalog.value = readTemplates(r.data);
  else catalogError.value = `Could not read the fixture catalog: ${r.error}`;
}

/**
 * The catalog search: maker, model or id words and a category narrow the list; a click picks.
 * `initialQuery` starts the search (a discovered fixture's model, for one).
 */
export function TemplatePicker(p: { picked: string | null; onPick: (id: string) => void; withCustom: boolean; testid: string; initialQuery?: string }) {
  const [query, setQuery] = useState(p.initialQuery ?? "");
  const [category, setCategory] = useState("");
  const all = catalog.value;
  const categories = useMemo(() => categoriesOf(all ?? []), [all]);
  const match = useMemo(() => filterTemplates(all ?? [], query, category, SHOWN_TEMPLATES), [all, query, category]);
  return (
    <div class="picker" data-testid={p.testid}>
      <div class="picker-filters">
        <label class="field">
          <span>Search maker or model</span>
          <input
            type="search"
            value={query}
            placeholder="e.g. acme par"
            autocomplete="off"
            spellcheck={false}
            onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
            data-testid="catalog-search"
          />
        </label>
        <label class="field">
          <span>Category</span>
          <select value={category} onChange={(e) => setCategory((e.currentTarget as HTMLSelectElement).value)} data-testid="catalog-category">
            <option value="">All categories</option>
            {categories.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        </label>
      </div>
      {catalogError.value && (
        <p class="error-text" role="alert">
          {catalogError.value}{" "}
          <button type="button" class="btn btn-small" onClick={() => loadCatalog(true)}>
            Try again
          </button>
        </p>
      )}
      {!all && !catalogError.value && <p class="muted">Loading the catalog…</p>}
      <ul class="picks">
        {p.withCustom && (
          <li>
            <button type="button" class="pick" aria-pressed={p.picked === CUSTOM} onClick={() => p.onPick(CUSTOM)} data-template="">
              <span class="pick-name">Custom fixture</span>
              <span class="pick-meta">no template · one dimmer channel to edit after adding</span>
            </button>
          </li>
        )}
        {match.shown.map((t) => (
          <li key={t.id}>
            <button type="button" class="pick" aria-pressed={p.picked === t.id} onClick={() => p.onPick(t.id)} data-template={t.id}>
              <span class="pick-name">{t.name}</span>
              <span class="pick-meta">
                {[t.manufacturer, `${t.channels} ch`, t.category].filter(Boolean).join(" · ")}
              </span>
            </button>
          </li>
        ))}
      </ul>
      {all && (
        <p class="muted small" data-testid="catalog-count" data-total={match.total}>
          {match.total === 0
            ? "No template matches."
            : match.total > match.shown.length
              ? `Showing ${match.shown.length} of ${match.total} matches — type more to narrow the list.`
              : `${match.total} ${match.total === 1 ? "match" : "matches"} of ${all.length} templates.`}
        </p>
      )}
    </div>
  );
}
