import { useEffect, useState } from "preact/hooks";
import { fetchMarketSource, type MarketSource } from "../core/api";

/** The feed the service relays, named where the pages say where their figures come from. */
export const FEED_NAME = "Yahoo Finance";
/** Said instead of the feed's name when the service simulates its market. */
export const SIMULATED_NAME = "Simulated market";
/** How often an unanswered question for the source is asked again while the page is shown. */
export const SOURCE_RETRY_MS = 10_000;

/**
 * Which market the service serves, asked when the page is shown, again every `SOURCE_RETRY_MS`
 * until the service says, and again whenever `recoveries` changes (the page's loads answered
 * after failing: the service that answers now may be another one). An answer that arrives after
 * a later question was asked still counts, since both come from the service now reached.
 */
export function useMarketSource(recoveries = 0): MarketSource | undefined {
  const [source, setSource] = useState<MarketSource | undefined>(undefined);
  useEffect(() => {
    let shown = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      void fetchMarketSource().then((answer) => {
        if (!shown) return;
        if (answer === undefined) timer = setTimeout(ask, SOURCE_RETRY_MS);
        else setSource(answer);
      });
    };
    ask();
    return () => {
      shown = false;
      clearTimeout(timer);
    };
  }, [recoveries]);
  return source;
}

/** The source's name; the feed's name while the source is unknown. */
export function sourceName(source: MarketSource | undefined): string {
  return source === "simulated" ? SIMULATED_NAME : FEED_NAME;
}

/** The source's name, or absent while the service has not said which market it serves. */
export function knownSourceName(source: MarketSource | undefined): string | undefined {
  if (source === undefined) return undefined;
  return sourceName(source);
}
