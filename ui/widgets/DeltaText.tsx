import type { ComponentChildren, CSSProperties } from "preact";
import { deltaColor, isPresent, type Maybe } from "./delta";

export function DeltaText({
  children,
  delta,
  class: extra,
  style,
}: {
  children?: ComponentChildren;
  delta?: Maybe<number>;
  class?: string;
  style?: CSSProperties;
}) {
  const colour = isPresent(delta) ? { color: deltaColor(delta) } : {};
  return (
    <span class={extra ? `num ${extra}` : "num"} style={{ ...style, ...colour }}>
      {children}
    </span>
  );
}
