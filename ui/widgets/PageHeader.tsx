import type { ComponentChildren } from "preact";
import "./PageHeader.css";

export function PageHeader({
  title,
  subtitle,
  right,
}: {
  title: ComponentChildren;
  subtitle?: ComponentChildren;
  right?: ComponentChildren;
}) {
  return (
    <header class="page-header">
      <div class="page-header-text">
        <h1 class="page-header-title">{title}</h1>
        {subtitle !== undefined && subtitle !== null && (
          <div class="page-header-subtitle">{subtitle}</div>
        )}
      </div>
      {right !== undefined && right !== null && <div class="page-header-right">{right}</div>}
    </header>
  );
}
