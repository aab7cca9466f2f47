// What the freshness scenarios share: figures through a service that goes away and comes back
// are kept, dimmed and marked with the time they were current, never turned into dashes or zeros.
import assert from "node:assert/strict";
import { waitUntil } from "./harness.mjs";

export const TIMEOUT = { timeout: 150_000 };
// The watchlist and the portfolio refresh at the user's interval, here the least the program
// allows, 15 s; a page's change must show within one refresh and a margin.
export const REFRESH_SECONDS = 15;
export const PAGE_WAIT_MS = 30_000;
const STALE_OPACITY = "0.45";
export const everything = (path) => path.startsWith("/api/");

export const nav = (app, label) =>
  app.click({ css: ".nav-item", has: { css: ".nav-item-label", text: new RegExp(`^${label}$`) } });

/** The page's own clock as the stale mark writes it. */
export const clock = (app) =>
  app.evaluate(() =>
    new Date().toLocaleTimeString("en-GB", {
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
    }),
  );

/**
 * Waits for the stale mark inside `within` and checks that it is drawn where it can be seen (it is
 * the element at its own centre, in the amber of the mark, with a box of its own) and that it says
 * one of `times`, the minutes in which the figures were last current.
 */
export async function expectStaleMark(app, within, times, timeoutMs) {
  const mark = { css: ".stale-mark", within };
  await app.waitFor(mark, timeoutMs);
  const [seen] = await app.map(mark, (node) => {
    node.scrollIntoView({ block: "center" });
    const box = node.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    const style = getComputedStyle(node);
    return {
      text: node.textContent,
      width: box.width,
      height: box.height,
      onTop: node.contains(hit),
      opacity: style.opacity,
      visibility: style.visibility,
      dimmed: node.closest(".stale-figures") !== null,
    };
  });
  assert.ok(
    times.some((time) => seen.text === `as of ${time}`),
    `${seen.text} against ${times}`,
  );
  assert.ok(seen.width > 40 && seen.height >= 14, `a box of ${seen.width}×${seen.height}`);
  assert.ok(seen.onTop, "the mark is covered");
  assert.deepEqual([seen.opacity, seen.visibility, seen.dimmed], ["1", "visible", false]);
}

export async function expectDimmed(app, query, what) {
  const opacity = await app.map(query, (node) => {
    let shown = 1;
    for (let at = node; at; at = at.parentElement) shown *= Number(getComputedStyle(at).opacity);
    return shown;
  });
  assert.ok(opacity.length > 0, `no ${what}`);
  for (const value of opacity)
    assert.ok(Math.abs(value - Number(STALE_OPACITY)) < 0.01, `${what} drawn at ${value}`);
}

export async function expectNotDimmed(app, query) {
  assert.equal(await app.count({ css: ".stale-figures", has: query }), 0);
  assert.equal(await app.count({ css: query, within: ".stale-figures" }), 0);
}

/**
 * Waits until the start-up check of a stored account has been answered: one that fails, as with
 * the service gone, signs the account out.
 */
export const accountChecked = (stack) =>
  waitUntil("the start-up account check", () => stack.api.answered.includes("/api/auth/me"));

/**
 * A new account on the service of `stack` with `holdings` and `watchlist`, and the store that signs
 * it in.
 */
export async function account(stack, { holdings = [], watchlist = [] }) {
  const json = (body, token) => ({
    method: "POST",
    headers: {
      "content-type": "application/json",
      ...(token ? { authorization: `Bearer ${token}` } : {}),
    },
    body: JSON.stringify(body),
  });
  const email = `fresh-${Date.now()}-${Math.random().toString(36).slice(2)}@example.com`;
  const reply = await stack.service(
    "/api/register",
    json({ email, password: "correct horse battery staple", name: "Fresh" }),
  );
  assert.ok(reply.token, JSON.stringify(reply));
  for (const [symbol, shares, costBasis] of holdings)
    await stack.service(
      "/api/portfolio/holdings",
      json({ symbol, shares, costBasis, purchasedAt: "2024-01-02T00:00:00.000Z" }, reply.token),
    );
  for (const symbol of watchlist)
    await stack.service("/api/watchlist/items", json({ symbol }, reply.token));
  return { "tarnvale:token": reply.token, "tarnvale:user": JSON.stringify(reply.user) };
}
