import type { ComponentChildren } from "preact";
import { formatSignedPercent } from "../../core/format";
import { deltaColor, type Maybe } from "./delta";
import "./HeatGrid.css";

export type HeatCell = {
  label: string;
  symbol?: string;
  value?: Maybe<number>;
  sub?: ComponentChildren;
};

const FULL_TINT_PERCENT = 35;

/** The cell background: gain or loss mixed into surface in sRGB, stronger with the size of the move up to ±2 %. */
export function heatTint(value: Maybe<number>): string {
  const v = typeof value === "number" ? value : 0;
  if (Number.isNaN(v) || v === 0) return "var(--surface)";
  const share = Math.min(1, Math.abs(v) / 2) * FULL_TINT_PERCENT;
  const colour = v > 0 ? "var(--heat-gain)" : "var(--heat-loss)";
  return `color-mix(in srgb, ${colour} ${Number(share.toFixed(4))}%, var(--surface))`;
}

function CellBody({ cell }: { cell: HeatCell }) {
  return (
    <>
      <span class="heat-cell-text">
        <span class="heat-cell-label ellipsis">{cell.label}</span>
        {cell.sub !== undefined && <span class="heat-cell-sub caption ellipsis">{cell.sub}</span>}
      </span>
      <span class="heat-cell-value num" style={{ color: deltaColor(cell.value) }}>
        {formatSignedPercent(cell.value ?? undefined, 2)}
      </span>
    </>
  );
}

export function HeatGrid({
  cells,
  onPick,
}: {
  cells: HeatCell[];
  onPick?: (symbol: string) => void;
}) {
  return (
    <div class="heat-grid cell-grid">
      <div class="heat-grid-cells cell-grid-inner">
        {cells.map((cell, i) => {
          const style = { background: heatTint(cell.value) };
          const symbol = cell.symbol;
          if (symbol !== undefined && onPick) {
            return (
              <button
                type="button"
                key={symbol}
                class="heat-cell heat-cell-pressable"
                style={style}
                onClick={() => onPick(symbol)}
              >
                <CellBody cell={cell} />
              </button>
            );
          }
          return (
            <div key={symbol ?? i} class="heat-cell" style={style}>
              <CellBody cell={cell} />
            </div>
          );
        })}
      </div>
    </div>
  );
}
