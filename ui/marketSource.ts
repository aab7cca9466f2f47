import { useEffect, useState } from "preact/hooks";
import { fetchMarketSource, type MarketSource } from "../core/api";

/** The feed the service relays, named where the pages say where their figures come from. */
export const FEED_NAME = "Yahoo Finance";
/** Said instead of the feed's name when the service simulates its market. */
export const SIMULATED_NAME = "Simulated market";

/**
 * Which market the service serves, asked once when the page is shown. Until it answers, and when
 * it does not say, the page names the feed.
 */
export function useMarketSource(): MarketSource | undefined {
  const [source, setSource] = useState<MarketSource | undefined>(undefined);
  useEffect(() => {
    let shown = true;
    void fetchMarketSource().then((answer) => {
      if (shown) setSource(answer);
    });
    return () => {
      shown = false;
    };
  }, []);
  return source;
}

export function sourceName(source: MarketSource | undefined): string {
  return source === "simulated" ? SIMULATED_NAME : FEED_NAME;
}
