import { useState } from "preact/hooks";
import { planAction } from "../lib/actions";
import { post } from "../lib/api";
import { snapshot } from "../lib/live";
import type { Notice, NotificationAction } from "../lib/snapshot";
import { act, activeTab, confirmRequest, engineStatus, feedback, say } from "../lib/ui";

function ActionButton({ action }: { action: NotificationAction }) {
  const plan = planAction(action.id);
  if (plan.kind === "unavailable") {
    return (
      <button type="button" class="btn btn-small" disabled title={plan.reason} aria-label={`${action.label} (${plan.reason})`}>
        {action.label}
      </button>
    );
  }
  const run = () => {
    if (plan.kind === "tab") {
      activeTab.value = plan.tab;
      return;
    }
    const go = () => act(plan.path, plan.done, plan.body);
    if (plan.confirm) confirmRequest.value = { title: action.label, body: plan.confirm, confirmLabel: action.label, onConfirm: go };
    else go();
  };
  return (
    <button type="button" class="btn btn-small" onClick={run} data-action={action.id}>
      {action.label}
    </button>
  );
}

function Banner({ n }: { n: Notice }) {
  const [busy, setBusy] = useState(false);
  const dismiss = async () => {
    setBusy(true);
    const r = await post("/api/notifications/dismiss", { key: n.key });
    setBusy(false);
    if (!r.ok) say(`Could not dismiss: ${r.error}`, "error");
  };
  return (
    <div class={`banner banner-${n.level}`} role={n.level === "error" ? "alert" : "status"} data-key={n.key}>
      <div class="banner-text">
        <strong class="banner-title">{n.title}</strong>
        {n.detail && <span class="banner-detail">{n.detail}</span>}
      </div>
      <div class="banner-actions">
        {n.actions.map((a) => (
          <ActionButton key={a.id} action={a} />
        ))}
        {n.dismissible && (
          <button type="button" class="btn btn-small btn-ghost" disabled={busy} onClick={dismiss} aria-label={`Dismiss: ${n.title}`} data-testid="dismiss">
            ✕
          </button>
        )}
      </div>
    </div>
  );
}

/** Server notifications, the output-pause banner and the feedback of the last action. */
export function Notices() {
  const list = snapshot.value?.notifications ?? [];
  const es = engineStatus.value;
  const fb = feedback.value;
  return (
    <section class="notices" aria-label="Notifications" aria-live="polite">
      {es.paused && (
        <div class="banner banner-error" role="alert" data-testid="output-paused">
          <div class="banner-text">
            <strong class="banner-title">Output paused</strong>
            <span class="banner-detail">{es.reason || "Configuration errors at start-up"}</span>
            {es.errors.length > 0 && (
              <ul class="banner-list">
                {es.errors.slice(0, 8).map((e, i) => (
                  <li key={i}>
                    <span class="tag">{e.stage}</span> {e.message}
                  </li>
                ))}
                {es.errors.length > 8 && <li>… and {es.errors.length - 8} more</li>}
              </ul>
            )}
          </div>
        </div>
      )}
      {list.map((n) => (
        <Banner key={n.key} n={n} />
      ))}
      {fb && (
        <div class={`feedback feedback-${fb.level}`} role={fb.level === "error" ? "alert" : "status"} data-testid="feedback">
          {fb.text}
        </div>
      )}
    </section>
  );
}
