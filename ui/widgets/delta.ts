import type { Maybe } from "../../core/records";

export type { Maybe };

export function isPresent<T>(value: Maybe<T>): value is T {
  return value !== null && value !== undefined;
}

export const GAIN = "var(--gain)";
export const LOSS = "var(--loss)";
export const FLAT = "var(--flat)";

/** The colour of a signed number; anything that is not a finite number reads as no change. */
export function deltaColor(x: Maybe<number>): string {
  if (typeof x !== "number" || !Number.isFinite(x)) return FLAT;
  if (x > 0) return GAIN;
  if (x < 0) return LOSS;
  return FLAT;
}
