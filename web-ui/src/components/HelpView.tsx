import { useEffect, useState } from "preact/hooks";
import { get } from "../lib/api";
import { isObject, list, num, text } from "../lib/coerce";
import { uptime } from "../lib/format";
import { say } from "../lib/ui";

interface Diagnostics {
  version: string;
  os: string;
  arch: string;
  earlyAccess: boolean;
  uptimeSeconds: number;
  anonId: string;
  fixtures: number;
  govee: number;
  dmxPresent: boolean;
  logTail: string[];
  raw: Record<string, unknown>;
}

function readDiagnostics(d: Record<string, unknown>): Diagnostics {
  const cs = isObject(d.config_summary) ? d.config_summary : {};
  return {
    version: text(d.version, 100),
    os: text(d.os, 40),
    arch: text(d.arch, 40),
    earlyAccess: d.early_access === true,
    uptimeSeconds: num(d.uptime_seconds),
    anonId: text(d.anon_id, 100),
    fixtures: num(cs.fixture_count),
    govee: num(cs.govee_count),
    dmxPresent: cs.dmx_present === true,
    logTail: list(d.log_tail)
      .slice(-200)
      .map((l) => text(l, 1000)),
    raw: d,
  };
}

/** Help: the audio set-up guides and the diagnostics a user can send with a question. */
export function HelpView({ version }: { version: string }) {
  const [diag, setDiag] = useState<Diagnostics | null>(null);
  const [error, setError] = useState("");
  const load = async () => {
    const r = await get("/api/help/diagnostics");
    if (r.ok) {
      setDiag(readDiagnostics(r.data));
      setError("");
    } else setError(r.error);
  };
  useEffect(() => {
    load();
  }, []);
  const copy = async () => {
    if (!diag) return;
    try {
      await navigator.clipboard.writeText(JSON.stringify(diag.raw, null, 2));
      say("Diagnostics copied.");
    } catch {
      say("Copying is blocked here; select the text below instead.", "error");
    }
  };
  return (
    <div class="help grid">
      <section class="panel">
        <h2>Audio set-up guides</h2>
        <ul class="links">
          <li>
            <a href="/docs/mac-audio-setup">Mac audio set-up</a>
          </li>
          <li>
            <a href="/docs/windows-audio-setup">Windows audio set-up</a>
          </li>
        </ul>
        <p class="muted">Beatforge {version}</p>
      </section>
      <section class="panel wide">
        <h2>Diagnostics</h2>
        <p class="muted">What you can share when you ask for help. It never holds keys, addresses or audio.</p>
        {error && <p class="error-text">{error}</p>}
        {diag && (
          <>
            <dl class="facts">
              <dt>Version</dt>
              <dd>{diag.version}</dd>
              <dt>System</dt>
              <dd>
                {diag.os} {diag.arch}
              </dd>
              <dt>Early access</dt>
              <dd>{diag.earlyAccess ? "yes" : "no"}</dd>
              <dt>Uptime</dt>
              <dd>{uptime(diag.uptimeSeconds)}</dd>
              <dt>Fixtures</dt>
              <dd>{diag.fixtures}</dd>
              <dt>Govee lights</dt>
              <dd>{diag.govee}</dd>
              <dt>DMX nodes</dt>
              <dd>{diag.dmxPresent ? "configured" : "none"}</dd>
              {diag.anonId && (
                <>
                  <dt>Anonymous id</dt>
                  <dd>{diag.anonId}</dd>
                </>
              )}
            </dl>
            <pre class="log-tail" data-testid="diagnostics-log">{diag.logTail.join("\n")}</pre>
          </>
        )}
        <div class="modal-actions left">
          <button type="button" class="btn" onClick={load}>
            Refresh
          </button>
          <button type="button" class="btn" onClick={copy} disabled={!diag}>
            Copy
          </button>
        </div>
      </section>
    </div>
  );
}
