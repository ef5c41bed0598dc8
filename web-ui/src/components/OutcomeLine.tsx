import { errorPlace, type Reload } from "../lib/rig";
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

/** What a reload after a rig change did: its errors, or that output resumed. */
export function ReloadReport({ reload }: { reload: Reload }) {
  if (!reload.ok) {
    return (
      <div class="banner banner-error" role="alert" data-testid="reload-errors">
        <div class="banner-text">
          <strong class="banner-title">The fixture list was saved, but the running show did not change</strong>
          <ul class="banner-list">
            {reload.errors.slice(0, 12).map((e, i) => (
              <li key={i}>
                <span class="tag">{e.stage || "error"}</span> {errorPlace(e) && <strong>{errorPlace(e)}: </strong>}
                {e.message}
              </li>
            ))}
            {reload.errors.length > 12 && <li>… and {reload.errors.length - 12} more</li>}
          </ul>
        </div>
      </div>
    );
  }
  if (reload.unpaused) {
    return (
      <p class="ok-text" role="status" data-testid="reload-unpaused">
        Output resumed: the configuration is valid again.
      </p>
    );
  }
  return null;
}
