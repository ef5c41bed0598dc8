import { useEffect } from "preact/hooks";
import { ConfirmDialog, WelcomeDialog } from "./components/Dialogs";
import { Controls } from "./components/Controls";
import { Header } from "./components/Header";
import { HelpView } from "./components/HelpView";
import { AudioTab } from "./components/AudioTab";
import { DirectorTab } from "./components/DirectorTab";
import { DmxTab } from "./components/DmxTab";
import { FixturesTab } from "./components/FixturesTab";
import { GoveeTab } from "./components/GoveeTab";
import { MidiTab } from "./components/MidiTab";
import { Notices } from "./components/Notices";
import { SettingsTab } from "./components/SettingsTab";
import { ShowView } from "./components/ShowView";
import { SyncTab } from "./components/SyncTab";
import { get } from "./lib/api";
import { text } from "./lib/coerce";
import { connectionEpoch, link } from "./lib/live";
import { visibleTabs, type TabId } from "./lib/tabs";
import { activeTab, engineStatus, quitting, readEngineStatus } from "./lib/ui";

const ENGINE_STATUS_PERIOD_MS = 3000;

/** The output-pause status (configuration errors at start-up) is asked for, not pushed. */
function useEngineStatus() {
  const epoch = connectionEpoch.value;
  useEffect(() => {
    let stopped = false;
    const poll = async () => {
      if (stopped || link.value === "lost" || quitting.value) return;
      const r = await get("/api/engine/status");
      if (!stopped && r.ok) engineStatus.value = readEngineStatus(r.data);
    };
    poll();
    const t = setInterval(poll, ENGINE_STATUS_PERIOD_MS);
    return () => {
      stopped = true;
      clearInterval(t);
    };
  }, [epoch]);
}

function View({ tab, brand, version }: { tab: TabId; brand: string; version: string }) {
  switch (tab) {
    case "help":
      return <HelpView version={version} />;
    case "fixtures":
      return <FixturesTab />;
    case "dmx":
      return <DmxTab />;
    case "director":
      return <DirectorTab />;
    case "govee":
      return <GoveeTab />;
    case "midi":
      return <MidiTab />;
    case "sync":
      return <SyncTab />;
    case "audio":
      return <AudioTab />;
    case "settings":
      return <SettingsTab brand={brand} version={version} />;
    default:
      return <ShowView />;
  }
}

export function App({ boot }: { boot: Record<string, unknown> }) {
  const brand = text(boot.brand, 100) || "Beatforge";
  const version = text(boot.app_version, 60) || "0.0.0-dev";
  useEngineStatus();
  const lost = link.value === "lost" && !quitting.value;
  useEffect(() => {
    // The window or tab title shows a lost connection too, for a page that is not in front.
    document.title = lost ? `⚠ ${brand} — connection lost` : brand;
  }, [brand, lost]);
  const tabs = visibleTabs();
  const current = activeTab.value;
  return (
    <div class={`page${lost ? " page-lost" : ""}`}>
      <Header brand={brand} tagline={text(boot.tagline, 200)} version={version} earlyAccess={boot.early_access_mode === true} />
      <Controls />
      <Notices />
      <nav class="tabs" role="tablist" aria-label="Views">
        {tabs.map((t) => (
          <button
            type="button"
            role="tab"
            key={t.id}
            id={`tab-${t.id}`}
            aria-selected={current === t.id}
            aria-controls="view"
            class={`tab${current === t.id ? " active" : ""}`}
            onClick={() => (activeTab.value = t.id)}
          >
            {t.label}
          </button>
        ))}
      </nav>
      <main id="view" role="tabpanel" aria-labelledby={`tab-${current}`}>
        <View tab={current} brand={brand} version={version} />
      </main>
      <ConfirmDialog />
      <WelcomeDialog brand={brand} />
    </div>
  );
}
