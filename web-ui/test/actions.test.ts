import { test } from "node:test";
import assert from "node:assert/strict";
import { planAction } from "../src/lib/actions";
import { TABS, visibleTabs } from "../src/lib/tabs";

test("notification actions map to routes, or are disabled while their tab is missing", () => {
  const reset = planAction("config_reset");
  assert.equal(reset.kind, "post");
  assert.equal(reset.kind === "post" && reset.path, "/api/config/reset");
  assert.ok(reset.kind === "post" && reset.confirm);
  assert.deepEqual(planAction("open_microphone_settings"), {
    kind: "post",
    path: "/api/permissions/open-settings",
    body: { pane: "microphone" },
    confirm: null,
    done: "System Settings opened.",
  });
  for (const id of ["open_fixture_editor", "open_fixtures_tab"]) assert.deepEqual(planAction(id), { kind: "tab", tab: "fixtures" }, id);
  assert.deepEqual(planAction("open_govee_tab"), { kind: "tab", tab: "govee" });
  assert.equal(planAction("something_new").kind, "unavailable");
});

test("only tabs whose content works are shown", () => {
  assert.deepEqual(
    visibleTabs().map((t) => t.id),
    ["show", "fixtures", "dmx", "director", "govee", "midi", "sync", "audio", "settings", "help"],
  );
  assert.equal(TABS.length, 10);
});
