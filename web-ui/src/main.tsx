import { render } from "preact";
import { App } from "./app";
import { get, post } from "./lib/api";
import { readBoot } from "./lib/boot";
import { connect } from "./lib/live";
import { startPresence } from "./lib/presence";
import { startTelemetry } from "./lib/telemetry";
import "./styles.css";

const root = document.getElementById("app");
if (root) {
  // First, so that errors of the first render are seen too.
  startTelemetry({
    target: window,
    origin: location.origin,
    load: () => get("/api/settings/telemetry"),
    send: (path, body) => post(path, body),
    // Tells a browser test when the answer has arrived.
    onForwarding: (f) => (document.documentElement.dataset.telemetry = f),
  });
  // From the start, on every tab: the director's idle pause counts from the last of these.
  startPresence({ target: document, now: () => performance.now(), send: () => post("/api/director/interaction", null) });
  render(<App boot={readBoot()} />, root);
  connect();
}
