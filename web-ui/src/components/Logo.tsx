import type { LogoCell } from "../lib/snapshot";

/** The animated logo: the server sends the letter grid with a rolling hue on every update. */
export function Logo({ rows, brand }: { rows: LogoCell[][]; brand: string }) {
  if (!rows.length) {
    return (
      <div class="logo logo-static" aria-label={brand}>
        {brand.toUpperCase()}
      </div>
    );
  }
  return (
    <pre class="logo" aria-label={brand} role="img">
      {rows.map((row, r) => (
        <div class="logo-row" key={r}>
          {row.map((cell, c) => (
            <span key={c} style={cell.color ? { color: cell.color } : undefined}>
              {cell.char}
            </span>
          ))}
        </div>
      ))}
    </pre>
  );
}
