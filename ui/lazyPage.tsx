import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

/**
 * A page whose code is fetched and parsed only when it is first shown or preloaded, so that the
 * start-up script stays small. Until its code has arrived the page draws nothing; a load that
 * failed is tried again the next time the page is shown.
 */
export function lazyPage<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | undefined;
  let pending: Promise<unknown> | undefined;
  const preload = (): Promise<unknown> =>
    (pending ??= load().then(
      (page) => {
        loaded = page;
      },
      () => {
        pending = undefined;
      },
    ));

  function LazyPage(props: P) {
    const [, setArrived] = useState(0);
    useEffect(() => {
      let shown = true;
      if (loaded === undefined) void preload().then(() => shown && setArrived((n) => n + 1));
      return () => {
        shown = false;
      };
    }, []);
    const Page = loaded;
    return Page === undefined ? null : <Page {...props} />;
  }
  return { LazyPage, preload };
}
