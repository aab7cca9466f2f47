import type { ComponentChildren, CSSProperties } from "preact";
import "./Panel.css";

type Placement = { class?: string; style?: CSSProperties };

function classes(base: string, extra?: string): string {
  return extra ? `${base} ${extra}` : base;
}

export function Panel({
  children,
  class: extra,
  style,
}: Placement & { children?: ComponentChildren }) {
  return (
    <section class={classes("panel", extra)} style={style}>
      {children}
    </section>
  );
}

/** `heading` makes the label the page's own heading, for a page that is one panel. */
export function PanelHeader({
  label,
  actions,
  heading = false,
  class: extra,
  style,
}: Placement & { label: ComponentChildren; actions?: ComponentChildren; heading?: boolean }) {
  const Label = heading ? "h1" : "div";
  return (
    <div class={classes("panel-header", extra)} style={style}>
      <Label class="panel-header-label label ellipsis">{label}</Label>
      {actions !== undefined && actions !== null && (
        <div class="panel-header-actions">{actions}</div>
      )}
    </div>
  );
}

export function PanelFooter({
  children,
  class: extra,
  style,
}: Placement & { children?: ComponentChildren }) {
  return (
    <div class={classes("panel-footer", extra)} style={style}>
      {children}
    </div>
  );
}
