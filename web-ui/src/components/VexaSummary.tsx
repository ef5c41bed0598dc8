import { directorStatus, errorNeedsKey, type DirectorState } from "../lib/director";
import { clock } from "../lib/format";
import { activeTab } from "../lib/ui";

/** A link to the Settings tab, where the API key is saved. */
export function SettingsLink({ label = "Settings" }: { label?: string }) {
  return (
    <a
      href="#settings"
      onClick={(e) => {
        e.preventDefault();
        activeTab.value = "settings";
      }}
      data-testid="settings-link"
    >
      {label}
    </a>
  );
}

/** Vexa's latest decision and how she stands; every text from her or the server is drawn as text. */
export function VexaSummary({ d }: { d: DirectorState }) {
  return (
    <div class="director">
      {d.mood ? (
        <div class="mood" style={d.moodColor ? { color: d.moodColor } : undefined} data-testid="director-mood">
          {d.mood}
        </div>
      ) : (
        <div class="muted">No decision yet</div>
      )}
      {d.emotion && <div class="emotion" data-testid="director-emotion">{d.emotion}</div>}
      {d.note && <p class="note" data-testid="director-note">{d.note}</p>}
      {d.lastError && (
        <p class="warn-text director-error" data-testid="director-error">
          ⚠ {d.lastError}
          {errorNeedsKey(d.lastError) && (
            <>
              {" "}
              — save an Anthropic API key in <SettingsLink />.
            </>
          )}
        </p>
      )}
      <dl class="facts">
        <dt>Vexa</dt>
        <dd data-testid="director-status">{directorStatus(d)}</dd>
        {d.activePersonality && (
          <>
            <dt>Personality</dt>
            <dd>{d.activePersonality}</dd>
          </>
        )}
        {d.backend && (
          <>
            <dt>Backend</dt>
            <dd data-testid="director-backend">{d.backend}</dd>
          </>
        )}
        {d.lastDecisionTs > 0 && (
          <>
            <dt>Last decision</dt>
            <dd>{clock(d.lastDecisionTs)}</dd>
          </>
        )}
      </dl>
    </div>
  );
}
