import { useEffect, useState } from "preact/hooks";

/** The nearest ancestor that scrolls up and down; a table's own box scrolls only sideways. */
export function scrollerOf(element: Element): HTMLElement | undefined {
  for (let at = element.parentElement; at !== null; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if ((overflowY === "auto" || overflowY === "scroll") && at.scrollHeight > at.clientHeight)
      return at;
  }
  return undefined;
}

/**
 * Whether `element` has come within a screen's height of the part of the page in view, once
 * `watching`; it stays so from then on. An engine that cannot tell counts everything as near.
 */
export function useCameNear(element: { current: Element | null }, watching: boolean): boolean {
  const [near, setNear] = useState(false);
  useEffect(() => {
    const target = element.current;
    if (near || !watching || target === null) return;
    if (typeof IntersectionObserver === "undefined") {
      setNear(true);
      return;
    }
    // The margin is the scroller's, so that what is clipped just out of its view counts as near.
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) setNear(true);
      },
      { root: scrollerOf(target) ?? null, rootMargin: "100% 0px" },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [element, near, watching]);
  return near;
}
