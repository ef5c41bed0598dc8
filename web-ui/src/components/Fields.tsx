import { ROLES, isRole, roleLabel } from "../lib/rig";

// Form fields shared by the tabs that edit the rig.

export function RoleSelect({ value, onChange, testid }: { value: string; onChange: (role: string) => void; testid: string }) {
  return (
    <label class="field">
      <span>Role</span>
      <select value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)} data-testid={testid}>
        {!isRole(value) && <option value={value}>{value ? `${value} (unknown)` : "—"}</option>}
        {ROLES.map((r) => (
          <option key={r} value={r}>
            {roleLabel(r)}
          </option>
        ))}
      </select>
    </label>
  );
}

export function TextField(p: { label: string; value: string; onInput: (v: string) => void; testid: string; numeric?: boolean; placeholder?: string }) {
  return (
    <label class="field">
      <span>{p.label}</span>
      <input
        type="text"
        inputMode={p.numeric ? "numeric" : undefined}
        value={p.value}
        placeholder={p.placeholder}
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => p.onInput((e.currentTarget as HTMLInputElement).value)}
        data-testid={p.testid}
      />
    </label>
  );
}

/** What is wrong with the typed values, said before anything is sent. */
export function Problem({ text, testid }: { text: string; testid: string }) {
  if (!text) return null;
  return (
    <p class="error-text" role="alert" data-testid={testid}>
      {text}
    </p>
  );
}
