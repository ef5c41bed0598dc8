import { tab, type TabId } from "./tabs";

// What a notification's action button does. Actions that lead to a tab this page does not have
// yet are shown disabled with the reason, never hidden.
export type ActionPlan =
  | { kind: "post"; path: string; body: Record<string, unknown>; confirm: string | null; done: string }
  | { kind: "tab"; tab: TabId }
  | { kind: "unavailable"; reason: string };

const TAB_ACTIONS: Record<string, TabId> = {
  open_fixture_editor: "fixtures",
  open_fixtures_tab: "fixtures",
  open_govee_tab: "govee",
};

const SETTINGS_ACTION = /^open_([a-z_]+)_settings$/;

export function planAction(id: string): ActionPlan {
  if (id === "config_reset") {
    return {
      kind: "post",
      path: "/api/config/reset",
      body: {},
      confirm: "Reset the configuration to its defaults? The current file is kept in the backups folder.",
      done: "Configuration reset. Quit and relaunch to load it.",
    };
  }
  const settings = SETTINGS_ACTION.exec(id);
  if (settings) {
    return {
      kind: "post",
      path: "/api/permissions/open-settings",
      body: { pane: settings[1] },
      confirm: null,
      done: "System Settings opened.",
    };
  }
  const target = TAB_ACTIONS[id];
  if (target) {
    const t = tab(target);
    return t.available
      ? { kind: "tab", tab: target }
      : { kind: "unavailable", reason: `The ${t.label} tab is not part of this version yet.` };
  }
  return { kind: "unavailable", reason: "This action is not available in this version." };
}
