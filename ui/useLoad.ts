import { useLayoutEffect, useRef } from "preact/hooks";
import { useRefreshGeneration } from "./pageRefresh";

function sameInputs(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a.length === b.length && a.every((value, i) => Object.is(value, b[i]));
}

/**
 * Runs `load` when the component appears, whenever `inputs` change and when the user refreshes the
 * page (and, with `everyMs`, again at that interval, each tick without waiting for the last),
 * handing each answer to `apply`. An
 * answer is dropped when the component has gone or its inputs have changed since it was asked.
 *
 * The requests leave as the component is committed, not after the frame that first shows it: the
 * first frame of a page lays out its text and fonts for longer than a request takes, and the
 * answer is then drawn in the frame after. Each answer is also checked against the inputs of the
 * latest render, not only against the clean-up's flag.
 */
export function useLoad<T>(
  load: () => Promise<T>,
  apply: (answer: T) => void,
  inputs: readonly unknown[],
  { everyMs }: { everyMs?: number } = {},
): void {
  const generation = useRefreshGeneration();
  const asked = [...inputs, generation];
  const rendered = useRef(asked);
  rendered.current = asked;

  useLayoutEffect(() => {
    let wanted = true;
    const run = () => {
      void load().then((answer) => {
        if (wanted && sameInputs(rendered.current, asked)) apply(answer);
      });
    };
    run();
    const timer = everyMs === undefined ? undefined : setInterval(run, everyMs);
    return () => {
      wanted = false;
      clearInterval(timer);
    };
    // The inputs are the effect's dependencies by design: load and apply are read as they were
    // when the inputs last changed.
  }, asked);
}
