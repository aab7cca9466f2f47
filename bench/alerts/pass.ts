// Drives the real alert engine over a stored list of alerts, with a host that answers every quote
// request with one recorded batch reply, so that a timed pass is the engine's own work.
import { checkAlerts, type Alert } from "../../core/alerts";
import { setHostForTests } from "../../core/host";
import { ALERTS_KEY } from "../../core/store";
import { installTestHost, reply } from "../../core/testHost";

interface PricedQuote {
  symbol: string;
  regularMarketPrice: number;
}

function pricedQuotes(replyText: string): PricedQuote[] {
  const parsed = JSON.parse(replyText) as { quotes?: unknown };
  const quotes = Array.isArray(parsed.quotes) ? (parsed.quotes as Partial<PricedQuote>[]) : [];
  return quotes.filter(
    (quote): quote is PricedQuote =>
      typeof quote.symbol === "string" && typeof quote.regularMarketPrice === "number",
  );
}

/**
 * `count` alerts spread over the reply's symbols, alternately above and below; every
 * `holdingEvery`-th one holds at the reply's price (0: none holds), the rest are far from it.
 */
export function makeAlerts(replyText: string, count: number, holdingEvery: number): Alert[] {
  const quotes = pricedQuotes(replyText);
  if (quotes.length === 0) throw new Error("the batch reply holds no priced quotes");
  const alerts: Alert[] = [];
  for (let i = 0; i < count; i++) {
    const quote = quotes[i % quotes.length];
    const above = i % 2 === 0;
    const holds = holdingEvery > 0 && i % holdingEvery === 0;
    const factor = above === holds ? 0.5 : 2;
    alerts.push({
      symbol: quote.symbol,
      direction: above ? "above" : "below",
      price: quote.regularMarketPrice * factor,
      id: `alert-${i}`,
      createdAt: 1_700_000_000_000 + i,
    });
  }
  return alerts;
}

export interface AlertBench {
  /**
   * One engine pass over a fresh text of the alerts, with this set-up's host; resolves to the
   * notifications it raised.
   */
  pass(): Promise<number>;
  /** The reference: only parsing a fresh text of the alerts, and the reply. */
  parse(): number;
}

export function setUp(replyText: string, alerts: readonly Alert[]): AlertBench {
  const host = installTestHost();
  const answer = reply(200, replyText);
  host.answer = () => answer;
  // An edited write as the window's page keeps it: the new text in its copy, the edits sent on.
  // The test host's own check of each edit, and its record of them, are no part of a pass.
  host.storeEditItem = (key, value) => host.store.set(key, value);
  // Two texts of the alerts that differ in one figure, taken in turn: each pass reads a text
  // other than the one it or the last pass left, as after another writer's change, so no pass
  // finds the text it last read or wrote and each must read the list again.
  const texts = [0, 1].map((k) =>
    JSON.stringify(
      alerts.map((alert, i) => (i === 0 ? { ...alert, createdAt: alert.createdAt + k } : alert)),
    ),
  );
  let turn = 0;
  const fresh = () => texts[turn++ % texts.length];
  return {
    async pass() {
      setHostForTests(host);
      host.store.set(ALERTS_KEY, fresh());
      host.notifications.length = 0;
      await checkAlerts();
      return host.notifications.length;
    },
    parse() {
      const stored = JSON.parse(fresh()) as unknown[];
      const replied = JSON.parse(replyText) as { quotes: unknown[] };
      return stored.length + replied.quotes.length;
    },
  };
}
