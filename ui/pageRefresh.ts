import { createContext } from "preact";
import { useContext, useLayoutEffect } from "preact/hooks";

/**
 * Asking the shown page for its figures again without reloading the document. A page that loads
 * through `useLoad` asks again in place and keeps what it shows and its choices (a chart's range)
 * until the answers come; `loaders` counts such loads, and a page with none is made afresh, as
 * returning to it would make it.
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
