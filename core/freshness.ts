/**
 * Figures on screen keep the time they were last current, so that a failed refresh can leave
 * them standing, marked with that time, rather than blanking them or showing zeros.
 */
export interface Held<T> {
  readonly value: T;
  /** When the value was last answered, epoch milliseconds. */
  readonly asOf: number;
  /** Set once a later load failed; cleared by the next answer. */
  readonly stale: boolean;
}

/**
 * The held value after one more load: an answer replaces it and is current now; a failure
 * (`undefined`) keeps the last value, marked stale, and leaves nothing when nothing was answered.
 */
export function holdAnswer<T>(
  held: Held<T> | undefined,
  answer: T | undefined,
  now: number = Date.now(),
): Held<T> | undefined {
  if (answer !== undefined) return { value: answer, asOf: now, stale: false };
  if (held === undefined || held.stale) return held;
  return { ...held, stale: true };
}

/** The local wall-clock time of an epoch-millisecond instant, on a 24-hour clock: "18:33". */
export function formatClockTime(ms: number): string {
  return new Date(ms).toLocaleTimeString("en-GB", {
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  });
}

/** The text that marks figures as stale: "as of 18:33". */
export function asOfText(ms: number): string {
  return `as of ${formatClockTime(ms)}`;
}
