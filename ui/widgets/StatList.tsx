import type { ComponentChildren } from "preact";
import "./StatList.css";

export type StatItem = { label: string; value: ComponentChildren };

export function StatList({ items, cols = 1 }: { items: StatItem[]; cols?: 1 | 2 }) {
  if (cols === 2) {
    return (
      <dl class="stat-list stat-list-grid">
        {items.map((item) => (
          <div class="stat-list-entry" key={item.label}>
            <dt class="label">{item.label}</dt>
            <dd class="stat-list-value ellipsis">{item.value}</dd>
          </div>
        ))}
      </dl>
    );
  }
  return (
    <dl class="stat-list stat-list-rows">
      {items.map((item) => (
        <div class="stat-list-entry" key={item.label}>
          <dt class="stat-list-label">{item.label}</dt>
          <dd class="stat-list-value">{item.value}</dd>
        </div>
      ))}
    </dl>
  );
}
