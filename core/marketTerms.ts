// The service's fixed vocabularies, each written once: the types are read off the lists, so a
// list, its type and any text that names its members cannot disagree.

export const CHART_RANGES = ["1d", "5d", "1mo", "6mo", "1y", "5y", "max"] as const;
export type ChartRange = (typeof CHART_RANGES)[number];

export const MOVER_TYPES = ["day_gainers", "day_losers", "most_actives"] as const;
export type MoverType = (typeof MOVER_TYPES)[number];
