import { render } from "preact";
import { Markdown } from "./components/Markdown";
import { readBoot } from "./lib/boot";
import { text } from "./lib/coerce";
import "./styles.css";

// A help document: the server hands over the markdown text in the boot block.
function HelpPage({ boot }: { boot: Record<string, unknown> }) {
  const brand = text(boot.brand, 100) || "Beatforge";
  const title = text(boot.title, 200) || "Help";
  const version = text(boot.version, 60);
  const email = text(boot.help_email, 200);
  const mail = /^[^\s@<>()"']+@[^\s@<>()"']+$/.test(email) ? email : "";
  document.title = `${title} — ${brand}`;
  return (
    <div class="page help-page">
      <header class="top">
        <a class="back" href="/">
          ← {brand} dashboard
        </a>
      </header>
      <main class="panel doc">
        <Markdown source={text(boot.content, 200000) || `# ${title}\n\nGuide not found.`} />
      </main>
      <footer class="doc-footer muted">
        {brand} {version}
        {mail && (
          <>
            {" · Questions: "}
            <a href={`mailto:${mail}`}>{mail}</a>
          </>
        )}
      </footer>
    </div>
  );
}

const root = document.getElementById("app");
if (root) render(<HelpPage boot={readBoot()} />, root);
