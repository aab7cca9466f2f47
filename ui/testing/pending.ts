import { act } from "@testing-library/preact";

// An answer reaches a component through the awaits of the core functions between them, each a
// turn of the microtask queue; within the act, what the component then does is drawn at once.
async function passThroughCallers(): Promise<void> {
  for (let turn = 0; turn < 5; ++turn) await Promise.resolve();
}

/** Calls of a faked service operation, each answered when the test chooses. */
export class PendingCalls<Args extends unknown[], Result> {
  readonly calls: {
    args: Args;
    answer: (result: Result) => Promise<void>;
    fail: (error: Error) => Promise<void>;
  }[] = [];

  readonly handler = (...args: Args): Promise<Result> =>
    new Promise<Result>((resolve, reject) => {
      this.calls.push({
        args,
        answer: async (result) => {
          await act(async () => {
            resolve(result);
            await passThroughCallers();
          });
        },
        fail: async (error) => {
          await act(async () => {
            reject(error);
            await passThroughCallers();
          });
        },
      });
    });

  last() {
    const call = this.calls.at(-1);
    if (!call) throw new Error("no call was made");
    return call;
  }
}

/** Lets answers that are already settled reach the components. */
export async function settle(): Promise<void> {
  await act(async () => {});
}
