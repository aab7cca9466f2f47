import type { ComponentChildren } from "preact";
import { asOfText } from "../core/freshness";
import "./StaleMark.css";

/** The class that dims figures no longer current; pair it with a `StaleMark` near them. */
export const STALE_CLASS = "stale-figures";

/** `extra` with the dimming class added while `stale`. */
export function staleClass(stale: boolean, extra?: string): string {
  if (!stale) return extra ?? "";
  return extra ? `${extra} ${STALE_CLASS}` : STALE_CLASS;
}

/**
 * A small badge saying when the dimmed figures near it were current ("as of 18:33"), optionally
 * led by what they belong to ("SAP.DE · as of 18:33"). Draws nothing without a time.
 */
export function StaleMark({
  asOf,
  children,
  class: extra,
}: {
  asOf: number | undefined;
  children?: ComponentChildren;
  class?: string;
}) {
  if (asOf === undefined) return null;
  const lead = children !== undefined && children !== null && children !== "";
  return (
    <span class={extra ? `stale-mark ${extra}` : "stale-mark"} role="status">
      <span class="stale-mark-dot" aria-hidden="true" />
      {lead && (
        <>
          <span class="stale-mark-lead">{children}</span>
          <span class="stale-mark-separator">·</span>
        </>
      )}
      <span class="stale-mark-time num">{asOfText(asOf)}</span>
    </span>
  );
}
