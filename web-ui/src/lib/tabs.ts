// The dashboard's tabs. A tab is shown only when its content works; the others are listed so that
// notification actions that lead to them can say where they would go (and stay disabled).
export type TabId = "show" | "fixtures" | "dmx" | "director" | "govee" | "midi" | "sync" | "audio" | "settings" | "help";

export interface Tab {
  id: TabId;
  label: string;
  available: boolean;
}

export const TABS: Tab[] = [
  { id: "show", label: "Show", available: true },
  { id: "fixtures", label: "Fixtures", available: true },
  { id: "dmx", label: "DMX", available: true },
  { id: "director", label: "Director", available: true },
  { id: "govee", label: "Govee", available: true },
  { id: "midi", label: "MIDI", available: true },
  { id: "sync", label: "Sync", available: true },
  { id: "audio", label: "Audio", available: true },
  { id: "settings", label: "Settings", available: true },
  { id: "help", label: "Help", available: true },
];

export function tab(id: TabId): Tab {
  return TABS.find((t) => t.id === id) ?? TABS[0];
}

export function visibleTabs(): Tab[] {
  return TABS.filter((t) => t.available);
}
