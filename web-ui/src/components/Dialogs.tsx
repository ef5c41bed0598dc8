import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { get, post } from "../lib/api";
import { confirmRequest, say } from "../lib/ui";
import { connectionEpoch } from "../lib/live";

function Modal({ labelId, children }: { labelId: string; children: ComponentChildren }) {
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby={labelId}>
        {children}
      </div>
    </div>
  );
}

/** The one confirmation dialog (Quit, configuration reset). */
export function ConfirmDialog() {
  const req = confirmRequest.value;
  const confirmRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!req) return;
    confirmRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") confirmRequest.value = null;
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [req]);
  if (!req) return null;
  return (
    <Modal labelId="confirm-title">
      <h2 id="confirm-title">{req.title}</h2>
      <p>{req.body}</p>
      <div class="modal-actions">
        <button type="button" class="btn" onClick={() => (confirmRequest.value = null)}>
          Cancel
        </button>
        <button
          type="button"
          class="btn btn-danger"
          ref={confirmRef}
          data-testid="confirm-ok"
          onClick={() => {
            confirmRequest.value = null;
            req.onConfirm();
          }}
        >
          {req.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}

/**
 * First-run welcome: shown while the server says the permission gate waits; "Continue" releases it
 * so the show can start.
 */
export function WelcomeDialog({ brand }: { brand: string }) {
  const [state, setState] = useState<{ open: boolean; platform: string }>({ open: false, platform: "" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const epoch = connectionEpoch.value;
  useEffect(() => {
    let cancelled = false;
    get("/api/permissions/state").then((r) => {
      if (cancelled || !r.ok) return;
      setState({ open: r.data.first_run === true, platform: typeof r.data.platform === "string" ? r.data.platform : "" });
    });
    return () => {
      cancelled = true;
    };
  }, [epoch]);
  if (!state.open) return null;
  const mac = state.platform === "darwin";
  const openPane = async (pane: string) => {
    const r = await post("/api/permissions/open-settings", { pane });
    if (!r.ok) setError(r.error);
  };
  const onContinue = async () => {
    setBusy(true);
    setError("");
    const r = await post("/api/permissions/continue");
    setBusy(false);
    if (r.ok) {
      setState({ ...state, open: false });
      say("Welcome! The show is starting.");
    } else setError(r.error);
  };
  return (
    <Modal labelId="welcome-title">
      <h2 id="welcome-title">Welcome to {brand}</h2>
      <p>
        {brand} listens to the music your computer plays and turns it into light. It needs to hear your audio and to
        reach lights on your local network.
      </p>
      {mac && (
        <>
          <p>When macOS asks for microphone and local network access, allow both. You can also open the settings now:</p>
          <div class="modal-actions left">
            <button type="button" class="btn" onClick={() => openPane("microphone")}>
              Microphone settings
            </button>
            <button type="button" class="btn" onClick={() => openPane("local_network")}>
              Local Network settings
            </button>
          </div>
        </>
      )}
      {error && (
        <p class="error-text" role="alert">
          {error}
        </p>
      )}
      <div class="modal-actions">
        <button type="button" class="btn btn-primary" disabled={busy} onClick={onContinue} data-testid="welcome-continue">
          {busy ? "Starting…" : "Continue"}
        </button>
      </div>
    </Modal>
  );
}
