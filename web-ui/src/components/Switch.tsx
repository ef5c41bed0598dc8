import { useEffect, useRef, useState } from "preact/hooks";
import type { ApiResult } from "../lib/api";
import { changeOutcome } from "../lib/settings";
import type { Outcome } from "../lib/ui";

/** False once the component is gone, so that late answers are not written into it. */
export function useMounted() {
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  return mounted;
}

/** An on/off setting. While its change is on its way the switch shows the wanted state, disabled. */
export function Switch(p: { label: string; on: boolean | null; pending: boolean | null; onToggle: (on: boolean) => void; testid: string }) {
  const shown = p.pending ?? p.on;
  return (
    <label class="check switch">
      <input
        type="checkbox"
        role="switch"
        checked={shown === true}
        disabled={p.on === null || p.pending !== null}
        onChange={(e) => p.onToggle((e.currentTarget as HTMLInputElement).checked)}
        data-testid={p.testid}
      />
      {p.label}
    </label>
  );
}

/** Sends a switch's new state; `apply` gets the wanted state and the answer once the server took it. */
export function useToggle(send: (on: boolean) => Promise<ApiResult>, apply: (on: boolean, r: ApiResult) => void) {
  const [pending, setPending] = useState<boolean | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const mounted = useMounted();
  const toggle = async (on: boolean): Promise<ApiResult> => {
    setPending(on);
    setOutcome(null);
    const r = await send(on);
    if (!mounted.current) return r;
    setPending(null);
    if (r.ok) apply(on, r);
    else setOutcome(changeOutcome(r, "", "Not saved"));
    return r;
  };
  return { pending, outcome, toggle };
}
