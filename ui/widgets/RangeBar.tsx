import { DeltaText } from "./DeltaText";
import { isPresent, type Maybe } from "./delta";
import "./RangeBar.css";

/** Where `current` sits between `low` and `high`, in percent (0…100), or absent when that cannot be known. */
export function rangePosition(
  low: Maybe<number>,
  high: Maybe<number>,
  current: Maybe<number>,
): number | undefined {
  if (!isPresent(low) || !isPresent(high) || !isPresent(current)) return undefined;
  if (!Number.isFinite(low) || !Number.isFinite(high) || !(high > low)) return undefined;
  const position = ((current - low) / (high - low)) * 100;
  // A not-a-number current has no place on the track.
  if (Number.isNaN(position)) return undefined;
  return Math.min(100, Math.max(0, position));
}

export function RangeBar({
  low,
  high,
  current,
  format,
  labelLow = "Low",
  labelHigh = "High",
}: {
  low?: Maybe<number>;
  high?: Maybe<number>;
  current?: Maybe<number>;
  format: (value: number | undefined) => string;
  labelLow?: string;
  labelHigh?: string;
}) {
  const position = rangePosition(low, high, current);
  return (
    <div class="range-bar">
      <div class="range-bar-track">
        {position !== undefined && (
          <div
            class="range-bar-marker"
            style={{ left: `calc(${position}% - 1.5px)` }}
            title={`${position.toFixed(1)}%`}
          />
        )}
      </div>
      <div class="range-bar-captions caption">
        <span class="range-bar-caption">
          {labelLow} <DeltaText class="range-bar-value">{format(low ?? undefined)}</DeltaText>
        </span>
        <span class="range-bar-caption">
          {labelHigh} <DeltaText class="range-bar-value">{format(high ?? undefined)}</DeltaText>
        </span>
      </div>
    </div>
  );
}
