import type { Outcome } from "../lib/ui";

/** The answer to an action, as one line under its control; errors are announced at once. */
export function OutcomeLine({ outcome, testid }: { outcome: Outcome | null; testid: string }) {
  if (!outcome) return null;
  const cls = outcome.level === "ok" ? "ok-text" : outcome.level === "warn" ? "warn-text" : "error-text";
  return (
    <p class={`outcome ${cls}`} role={outcome.level === "ok" ? "status" : "alert"} data-testid={testid} data-level={outcome.level}>
      {outcome.text}
    </p>
  );
}

/** Work in progress: what is being done, over a running bar. */
export function Busy({ label, testid }: { label: string; testid: string }) {
  return (
    <div class="busy-line" role="status" data-testid={testid}>
      <span>{label}</span>
      <span class="meter-track busy-track" aria-hidden="true">
        <span class="busy-fill" />
      </span>
    </div>
  );
}
