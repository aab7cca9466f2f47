import { createContext } from "preact";
import { useContext, useLayoutEffect, useRef } from "preact/hooks";

/**
 * Asking the shown page for its figures again without reloading the document. A page that loads
 * through `useLoad`, or asks again itself through `useRefreshAction`, does so in place and keeps
 * what it shows and its choices (a chart's range) until the answers come; `loaders` counts such
 * loads, and a page with none is made afresh, as returning to it would make it.
 */
export interface PageRefresh {
  generation: number;
  loaders: Set<object>;
}

export const PageRefreshContext = createContext<PageRefresh>({ generation: 0, loaders: new Set() });

/** The refresh generation of the shown page; a load that reads it counts as a refreshing load. */
export function useRefreshGeneration(): number {
  const { generation, loaders } = useContext(PageRefreshContext);
  useLayoutEffect(() => {
    const token = {};
    loaders.add(token);
    return () => {
      loaders.delete(token);
    };
  }, [loaders]);
  return generation;
}

/**
 * Runs `refresh` each time the user refreshes the shown page, for a page whose loads are its own:
 * it asks again in place rather than being made afresh, which would drop the figures it holds
 * before the answers come, or for good when they fail.
 */
export function useRefreshAction(refresh: () => void): void {
  const generation = useRefreshGeneration();
  const seen = useRef(generation);
  const latest = useRef(refresh);
  latest.current = refresh;
  useLayoutEffect(() => {
    if (seen.current === generation) return;
    seen.current = generation;
    latest.current();
  }, [generation]);
}
