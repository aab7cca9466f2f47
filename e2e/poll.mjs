// Polling for a condition, which both harnesses wait with: the condition's first truthy value,
// or an error that names what never came.
import { setTimeout as sleep } from "node:timers/promises";

export async function poll(what, condition, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
