import { snapshot, link } from "../lib/live";
import { post } from "../lib/api";
import { act, confirmRequest, quitting, say } from "../lib/ui";

interface Control {
  id: string;
  label: string;
  path: string;
  done: string;
  cls: string;
  title: string;
  /** Whether the button shows as pressed, or null for one-shot actions. Null state: no snapshot yet. */
  pressed: (state: LiveState | null) => boolean | null;
}

/** What the buttons reflect from the live snapshot. */
interface LiveState {
  playing: boolean;
  blackoutHeld: boolean;
}

// Each button calls one route; the tick loop acts on it within a frame.
const SHOW_CONTROLS: Control[][] = [
  [
    { id: "play", label: "▶ Play", path: "/api/engine/play", done: "Playing.", cls: "btn-play", title: "Start output", pressed: (st) => (st ? st.playing : null) },
    { id: "pause", label: "❚❚ Pause", path: "/api/engine/pause", done: "Paused: lights hold their last look.", cls: "btn-pause", title: "Hold every light at its last look", pressed: (st) => (st ? !st.playing : null) },
    { id: "stop", label: "■ Stop", path: "/api/engine/stop", done: "Stopped: all lights dark.", cls: "btn-stop", title: "Emergency stop: output stops and every light goes dark", pressed: () => null },
  ],
  [
    { id: "blackout", label: "Blackout", path: "/api/action/blackout", done: "Blackout toggled.", cls: "btn-blackout", title: "Hold every light dark until Blackout, Play or Flash is pressed", pressed: (st) => (st ? st.blackoutHeld : null) },
    { id: "flash", label: "⚡ Flash", path: "/api/action/flash", done: "Flash sent.", cls: "btn-flash", title: "A full white flash", pressed: () => null },
  ],
];

/** The big show controls. Play and blackout state come from the live snapshot (`engine_playing`, `blackout_held`). */
export function Controls() {
  const s = snapshot.value;
  const live: LiveState | null = s ? { playing: s.enginePlaying, blackoutHeld: s.blackoutHeld } : null;
  const offline = link.value === "lost" || quitting.value;
  const quit = () => {
    confirmRequest.value = {
      title: "Quit Beatforge?",
      body: "The show stops: every light goes dark and the dashboard closes.",
      confirmLabel: "Quit",
      onConfirm: async () => {
        const r = await post("/api/app/quit");
        // The program may be gone before its answer is written: no answer at all counts as quit too.
        if (r.ok || r.status === 0) {
          quitting.value = true;
          say("Beatforge is shutting down.");
        } else say(`Quit failed: ${r.error}`, "error");
      },
    };
  };
  return (
    <section class="controls" aria-label="Show controls">
      {SHOW_CONTROLS.map((group, g) => (
        <div class="control-group" key={g}>
          {group.map((c) => {
            const pressed = c.pressed(live);
            return (
              <button
                type="button"
                key={c.id}
                class={`btn btn-big ${c.cls}${pressed ? " on" : ""}`}
                aria-pressed={pressed === null ? undefined : pressed}
                disabled={offline}
                title={c.title}
                data-testid={c.id}
                onClick={() => act(c.path, c.done)}
              >
                {c.label}
              </button>
            );
          })}
        </div>
      ))}
      <div class="control-group end">
        <button type="button" class="btn btn-quit" disabled={offline} data-testid="quit" onClick={quit}>
          Quit
        </button>
      </div>
    </section>
  );
}
