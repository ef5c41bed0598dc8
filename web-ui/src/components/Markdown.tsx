import type { Block, Inline } from "../lib/markdown";
import { parseMarkdown } from "../lib/markdown";

// Markdown drawn as elements; every piece of document text ends up as a text node.
function Spans({ c }: { c: Inline[] }) {
  return (
    <>
      {c.map((x, i) => {
        switch (x.t) {
          case "text":
            return x.v;
          case "code":
            return <code key={i}>{x.v}</code>;
          case "strong":
            return (
              <strong key={i}>
                <Spans c={x.c} />
              </strong>
            );
          case "em":
            return (
              <em key={i}>
                <Spans c={x.c} />
              </em>
            );
          case "link": {
            const external = /^(https?:|mailto:)/i.test(x.href);
            return (
              <a key={i} href={x.href} rel={external ? "noopener noreferrer" : undefined} target={external ? "_blank" : undefined}>
                <Spans c={x.c} />
              </a>
            );
          }
        }
      })}
    </>
  );
}

function BlockView({ b }: { b: Block }) {
  switch (b.t) {
    case "h": {
      const H = `h${Math.min(6, b.level)}` as "h1";
      return (
        <H>
          <Spans c={b.c} />
        </H>
      );
    }
    case "p":
      return (
        <p>
          <Spans c={b.c} />
        </p>
      );
    case "list": {
      const L = b.ordered ? "ol" : "ul";
      return (
        <L>
          {b.items.map((it, i) => (
            <li key={i}>
              <Spans c={it} />
            </li>
          ))}
        </L>
      );
    }
    case "code":
      return (
        <pre>
          <code>{b.v}</code>
        </pre>
      );
    case "quote":
      return (
        <blockquote>
          <Spans c={b.c} />
        </blockquote>
      );
    case "hr":
      return <hr />;
    case "table":
      return (
        <div class="table-wrap">
          <table>
            <thead>
              <tr>
                {b.head.map((c, i) => (
                  <th key={i}>
                    <Spans c={c} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {b.rows.map((r, i) => (
                <tr key={i}>
                  {r.map((c, j) => (
                    <td key={j}>
                      <Spans c={c} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
  }
}

export function Markdown({ source }: { source: string }) {
  const blocks = parseMarkdown(source);
  return (
    <div class="markdown">
      {blocks.map((b, i) => (
        <BlockView key={i} b={b} />
      ))}
    </div>
  );
}
