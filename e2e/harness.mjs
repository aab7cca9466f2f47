// The end-to-end harness: one scenario file runs unchanged in both engines, Chromium (through
// playwright-core) and the real window (the tarnvale binary through WebKitWebDriver).
//
// Writing a scenario file (e2e/scenarios/<name>.test.mjs):
//
//   import { after, before, it } from "node:test";
//   import { startStack } from "../harness.mjs";
//   let stack;
//   before(async () => (stack = await startStack()));   // the real service, and the engine
//   after(() => stack?.stop());
//   it("…", async () => {
//     const app = await stack.open({ width: 1280 });    // a fresh profile, the interface loaded
//     await app.click({ css: ".index-tile", text: "Nasdaq" });
//     assert.equal(await app.text(".app-header-route"), "^IXIC");
//     await app.screenshot("quote-from-tile");          // build/screenshots/<engine>/…png
//   });
//
// The engine is chosen by TARNVALE_ENGINE: `chromium` (the default; `npm run e2e`) or `native`
// (`e2e/native/run-scenario.sh FILE`, which gives the file a network namespace, a virtual display
// and a session bus of its own; the window's allow-list admits only http://localhost:3000, which
// the namespace keeps free). MIN_WIDTH is the narrowest window the engine can show: skip
// narrower cases with `{ skip: width < MIN_WIDTH && "…" }`.
//
// The service: `startStack` starts the real tarnvale-service (simulated market, fresh SQLite
// database) and puts a recording proxy in front of it, which the interface is pointed at:
//   stack.api.requests     paths (with query) of the /api/ requests since the last `open`
//   stack.api.answered     the same, each once its whole answer has gone back (none that were
//                          dropped)
//   stack.api.hold(test)   holds every further /api/ request (only those with `test(path)` true,
//                          when given) until `stack.api.release()`
//   stack.api.delay(ms, test)  handles every further /api/ request (only those with `test(path)`
//                          true, when given) `ms` later than it comes, until `heal()`; a held,
//                          failed or answered request is then held, failed or answered
//   stack.api.fail(test)   answers matching requests (`test(path)` true) with 503 until `heal()`
//   stack.api.drop(test)   closes matching requests' connections unanswered, as a service that has
//                          gone away (the client sees a transport failure), until `heal()`
//   stack.api.answer(fn)   answers a request itself when `fn(path)` gives a JSON value for it
//                          (anything but undefined), until `heal()`
// (call hold/fail/answer before `open` to catch the first requests; all end when the page is
// closed or the test ends, passed or failed, so a test starts with only the setup it makes itself)
//   stack.service(path, init)  the service's own JSON answer, asked from the test (fetch's init)
//
// Elements are named by a query: a CSS selector, or { css, text, within, has, nth } where `text` is
// a case-insensitive substring or a RegExp matched against the text content, `within` a query for
// the elements to search inside, `has` one that must match inside the element, and `nth` picks
// one match. Pointer and keys are real input
// events in both engines: app.click / hover / wheel / type / press / fill, and app.drag(from, to,
// { dy }), which presses on `from`, moves to `dy` px below the middle of `to` and lets go there.
//
// The desktop: `open({ colorScheme: "dark" | "light", contrast: "more" })` starts the page on a
// desktop with that preference, and app.setDesktopColorScheme(scheme) changes it while the page
// runs (Chromium emulates the media features; the real window gets them from the desktop portal,
// for which the file starts its stack with `startStack({ desktopPortal: true })`, and from GTK's
// high-contrast theme). app.exited() is the program's exit status once its window has closed
// itself, else null (a browser tab is never closed by its page).
//
// Reading the page: app.count / texts / text / attr / style / boxes / value / map(query, fn) and
// app.opened() (what reached the URL opener), and
// app.evaluate(fn, ...args); fn runs in the page and must not refer to anything outside itself.
// app.waitFor(query) and app.waitUntil(fn, ...args) poll until true.
//
// Canvases are checked by what they paint: app.canvases(query) answers, for each canvas inside,
// its CSS box, device pixel ratio, backing store size, a hash of its pixels and how many of its
// pixels differ from the background colour (or match a given colour, and then, as `line`, the
// first and last backing column holding that colour, its top row, and the rows it spans in the
// last column: `left`, `right`, `top`, `endTop`, `endBottom`);
// see `expectDrawn`.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { createServer, request as httpRequest, Agent } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { ROOT, WAIT_TIMEOUT_MS } from "./constants.mjs";
import { poll } from "./poll.mjs";

export { ROOT, WAIT_TIMEOUT_MS };
export const ENGINE = process.env.TARNVALE_ENGINE ?? "chromium";
export const SCREENSHOTS = join(ROOT, "build", "screenshots", ENGINE);
// The real window is never narrower than this; a browser's viewport can be.
export const MIN_WIDTH = ENGINE === "native" ? 960 : 0;
const SERVICE = process.env.TARNVALE_SERVICE ?? join(ROOT, "build", "test", "tarnvale-service");
const START_TIMEOUT_MS = 15_000;

/** Starts the service with a fresh database on a port of its choice. */
export async function startService() {
  const dir = await mkdtemp(join(tmpdir(), "tarnvale-e2e-"));
  const downloads = join(dir, "downloads");
  await mkdir(downloads);
  const child = spawn(
    SERVICE,
    [
      "--listen",
      "127.0.0.1:0",
      "--db",
      `sqlite:${join(dir, "service.db")}`,
      "--market",
      "simulated",
      "--downloads",
      downloads,
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let output = "";
  const origin = await new Promise((resolveOrigin, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`service did not start in time:\n${output}`)),
      START_TIMEOUT_MS,
    );
    const read = (chunk) => {
      output += chunk;
      const match = /listening on (http:\/\/[^\s]+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolveOrigin(match[1]);
      }
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${SERVICE}: ${err.message}`));
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`service exited with status ${code}:\n${output}`));
    });
  });
  return {
    origin,
    downloads,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((done) => child.once("exit", done));
        child.kill("SIGTERM");
        await exited;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

/**
 * A proxy in front of the service that records, holds or fails the interface's requests, so that
 * both engines are observed the same way (the real window's requests leave from libcurl, out of
 * reach of any browser-side interception).
 */
async function startApiProxy(serviceOrigin, port) {
  const target = new URL(serviceOrigin);
  const agent = new Agent({ keepAlive: true });
  const requests = [];
  const answered = [];
  // Counts the pages: an answer that goes back after its page was closed is not the next page's.
  let page = 0;
  let holding = null;
  let held = [];
  let delaying = null;
  let failing = null;
  let dropping = null;
  let answering = null;

  const forward = (req, res, body) => {
    const upstream = httpRequest(
      {
        host: target.hostname,
        port: target.port,
        method: req.method,
        path: req.url,
        headers: { ...req.headers, host: target.host },
        agent,
      },
      (reply) => {
        res.writeHead(reply.statusCode ?? 502, reply.headers);
        reply.pipe(res);
      },
    );
    upstream.once("error", () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    upstream.end(body);
  };

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const path = req.url ?? "/";
      if (req.method === "OPTIONS" || !path.startsWith("/api/")) {
        forward(req, res, body);
        return;
      }
      requests.push(path);
      const asker = page;
      res.once("finish", () => {
        if (asker === page) answered.push(path);
      });
      const handle = () => {
        if (dropping?.(path)) {
          req.socket.destroy();
          return;
        }
        if (failing?.(path)) {
          res.writeHead(503, {
            "content-type": "application/json",
            "access-control-allow-origin": "*",
          });
          res.end(JSON.stringify({ error: "Service unavailable (test)" }));
          return;
        }
        const answer = answering?.(path);
        if (answer !== undefined) {
          res.writeHead(200, {
            "content-type": "application/json",
            "access-control-allow-origin": "*",
          });
          res.end(JSON.stringify(answer));
          return;
        }
        if (holding?.(path)) {
          held.push(() => forward(req, res, body));
          return;
        }
        forward(req, res, body);
      };
      if (delaying?.test(path)) setTimeout(handle, delaying.ms);
      else handle();
    });
  });
  await new Promise((done, reject) => {
    server.once("error", (err) =>
      reject(
        new Error(
          `cannot listen on 127.0.0.1:${port} (${err.code}); native scenarios run through e2e/native/run-scenario.sh`,
        ),
      ),
    );
    server.listen(port, "127.0.0.1", done);
  });
  return {
    port: server.address().port,
    api: {
      requests,
      answered,
      hold(test = () => true) {
        holding = test;
      },
      held: () => held.length,
      release() {
        holding = null;
        for (const send of held.splice(0)) send();
      },
      fail(test) {
        failing = test;
      },
      drop(test) {
        dropping = test;
      },
      answer(fn) {
        answering = fn;
      },
      delay(ms, test = () => true) {
        delaying = { ms, test };
      },
      heal() {
        failing = null;
        dropping = null;
        answering = null;
        delaying = null;
      },
      /** Forgets the requests and answers so far, as a new page begins. */
      forget() {
        requests.length = 0;
        answered.length = 0;
        page++;
      },
      reset() {
        this.forget();
        holding = null;
        failing = null;
        dropping = null;
        answering = null;
        delaying = null;
        for (const send of held.splice(0)) send();
        held = [];
      },
    },
    close() {
      agent.destroy();
      server.closeAllConnections();
      return new Promise((done) => server.close(done));
    },
  };
}

/** Serialises a query for the page: RegExps become their source and flags. */
function wire(query) {
  if (typeof query === "string") return { css: query };
  const out = { ...query };
  if (query.text instanceof RegExp)
    out.text = { source: query.text.source, flags: query.text.flags };
  if (query.within) out.within = wire(query.within);
  if (query.has) out.has = wire(query.has);
  return out;
}

// Runs in the page: the elements a wired query names, in document order.
function findInPage(query) {
  const find = (q) => {
    const roots = q.root ? [q.root] : q.within ? find(q.within) : [document];
    const seen = new Set();
    let found = [];
    for (const root of roots)
      for (const node of root.querySelectorAll(q.css))
        if (!seen.has(node)) {
          seen.add(node);
          found.push(node);
        }
    if (q.text !== undefined) {
      const text = (node) => (node.textContent ?? "").replace(/\s+/g, " ").trim();
      const matches =
        typeof q.text === "string"
          ? (node) => text(node).toLowerCase().includes(q.text.toLowerCase())
          : (node) => new RegExp(q.text.source, q.text.flags).test(text(node));
      found = found.filter(matches);
    }
    if (q.has) {
      const inner = q.has;
      found = found.filter((node) => find({ ...inner, within: undefined, root: node }).length > 0);
    }
    if (q.nth !== undefined) found = found[q.nth] ? [found[q.nth]] : [];
    return found;
  };
  return find(query);
}

const FIND_SOURCE = findInPage.toString();

/**
 * The page-side code of a query call: `body` is the source of a function of (elements, ...args).
 */
function queryScript(body) {
  return `(query, args) => { const find = ${FIND_SOURCE}; return (${body})(find(query), ...args); }`;
}

// Runs in the page: each canvas inside the elements, measured and counted. The background is the
// canvas's most frequent colour; a transparent pixel is never counted as painted.
function measureCanvases(elements, colour) {
  const canvases = elements.flatMap((node) =>
    node.tagName === "CANVAS" ? [node] : [...node.querySelectorAll("canvas")],
  );
  return canvases.map((canvas) => {
    const box = canvas.getBoundingClientRect();
    const result = {
      cssWidth: box.width,
      cssHeight: box.height,
      ratio: devicePixelRatio,
      width: canvas.width,
      height: canvas.height,
      painted: 0,
      matching: 0,
      hash: 0,
    };
    const context = canvas.getContext("2d");
    if (!context || canvas.width === 0 || canvas.height === 0) return result;
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
    const counts = new Map();
    let hash = 2166136261;
    for (let i = 0; i < data.length; i += 4) {
      const pixel = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16);
      hash = Math.imul(hash ^ pixel ^ (data[i + 3] << 24), 16777619) >>> 0;
      if (data[i + 3] !== 0) counts.set(pixel, (counts.get(pixel) ?? 0) + 1);
    }
    result.hash = hash;
    let background = -1;
    let most = 0;
    for (const [pixel, count] of counts) if (count > most) [background, most] = [pixel, count];
    const near = (pixel, rgb, limit) =>
      Math.abs((pixel & 255) - rgb[0]) +
        Math.abs(((pixel >> 8) & 255) - rgb[1]) +
        Math.abs(((pixel >> 16) & 255) - rgb[2]) <=
      limit;
    const backgroundRgb = [background & 255, (background >> 8) & 255, (background >> 16) & 255];
    for (const [pixel, count] of counts) {
      if (!near(pixel, backgroundRgb, 24)) result.painted += count;
      if (colour && near(pixel, colour, 48)) result.matching += count;
    }
    if (!colour || result.matching === 0) return result;
    // Where the pixels of the colour lie: their columns, and the rows they span in the last one.
    const line = {
      left: canvas.width,
      right: -1,
      top: canvas.height,
      endTop: canvas.height,
      endBottom: -1,
    };
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] === 0) continue;
      const pixel = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16);
      if (!near(pixel, colour, 48)) continue;
      const x = (i / 4) % canvas.width;
      const y = Math.floor(i / 4 / canvas.width);
      line.left = Math.min(line.left, x);
      line.top = Math.min(line.top, y);
      if (x > line.right) {
        line.right = x;
        line.endTop = y;
        line.endBottom = y;
      } else if (x === line.right) {
        line.endTop = Math.min(line.endTop, y);
        line.endBottom = Math.max(line.endBottom, y);
      }
    }
    result.line = line;
    return result;
  });
}

/**
 * Asserts that a chart painted: every canvas's backing store is its box × the device pixel ratio
 * (±1 px for rounding), and the largest one, the plot, has at least `minLine` pixels of the line's
 * colour, i.e. a line drawn across it, and other painted pixels (grid, labels) besides.
 */
export function expectDrawn(canvases, { minLine }) {
  assert.ok(canvases.length > 0, "no canvas");
  for (const c of canvases) {
    if (c.cssWidth === 0 || c.cssHeight === 0) continue;
    const want = [Math.round(c.cssWidth * c.ratio), Math.round(c.cssHeight * c.ratio)];
    assert.ok(
      Math.abs(c.width - want[0]) <= 1 && Math.abs(c.height - want[1]) <= 1,
      `canvas backing ${c.width}×${c.height} for a box of ${c.cssWidth}×${c.cssHeight} at ×${c.ratio}`,
    );
  }
  const plot = canvases.reduce((a, b) =>
    b.cssWidth * b.cssHeight > a.cssWidth * a.cssHeight ? b : a,
  );
  assert.ok(plot.matching >= minLine, `only ${plot.matching} pixels of the line's colour`);
  assert.ok(plot.painted > plot.matching, "nothing painted besides the line");
}

export function waitUntil(what, condition, timeoutMs = WAIT_TIMEOUT_MS) {
  return poll(what, condition, timeoutMs);
}

/**
 * The engine-neutral page: `driver` is the engine's small set of primitives (run, pointer, keys,
 * resize, screenshot, reload, stored, close); everything else is built on them here.
 */
function makeApp(driver) {
  const run = (body, query, args = []) => driver.run(queryScript(body), wire(query), args);
  const target = async (query) => {
    const point = await run(
      `(found) => {
        const node = found[0];
        if (!node) return null;
        let box = node.getBoundingClientRect();
        if (box.top < 0 || box.bottom > innerHeight || box.left < 0 || box.right > innerWidth) {
          node.scrollIntoView({ block: "center", inline: "nearest" });
          box = node.getBoundingClientRect();
        }
        return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
      }`,
      query,
    );
    if (!point) throw new Error(`nothing matches ${JSON.stringify(wire(query))}`);
    return point;
  };
  const app = {
    engine: ENGINE,
    evaluate: (fn, ...args) =>
      driver.run(`(query, args) => (${fn.toString()})(...args)`, null, args),
    map: (query, fn) => run(`(found) => found.map(${fn.toString()})`, query),
    count: (query) => run("(found) => found.length", query),
    // WebKit ends the inner text of some blocks with a line break that Chromium leaves out.
    texts: (query) => run("(found) => found.map((node) => node.innerText.trim())", query),
    async text(query) {
      await app.waitFor(query);
      return run("(found) => found[0].innerText.trim()", query);
    },
    attr: (query, name) =>
      run("(found, name) => found[0]?.getAttribute(name) ?? null", query, [name]),
    style: (query, property) =>
      run("(found, prop) => found[0] && getComputedStyle(found[0])[prop]", query, [property]),
    boxes: (query) =>
      run(
        "(found) => found.map((node) => { const b = node.getBoundingClientRect(); return { x: b.left, y: b.top, width: b.width, height: b.height }; })",
        query,
      ),
    value: (query) => run("(found) => found[0]?.value ?? null", query),
    canvases: (query, colour = null) => run(measureCanvases.toString(), query, [colour]),
    waitFor: (query, timeoutMs) =>
      waitUntil(
        `${JSON.stringify(wire(query))}`,
        async () => (await app.count(query)) > 0,
        timeoutMs,
      ),
    waitUntil: (fn, ...args) =>
      waitUntil(`page condition ${fn.name || fn.toString().slice(0, 80)}`, () =>
        app.evaluate(fn, ...args),
      ),
    async click(query) {
      await app.waitFor(query);
      const { x, y } = await target(query);
      await driver.pointer("click", x, y);
    },
    async drag(from, to, { dy = 0 } = {}) {
      await app.waitFor(from);
      await app.waitFor(to);
      const start = await target(from);
      const end = await target(to);
      await driver.drag(start, { x: end.x, y: end.y + dy });
    },
    async hover(query) {
      await app.waitFor(query);
      const { x, y } = await target(query);
      await driver.pointer("move", x, y);
    },
    async wheel(query, deltaY) {
      await app.waitFor(query);
      const { x, y } = await target(query);
      await driver.pointer("move", x, y);
      await driver.wheel(x, y, deltaY);
    },
    async type(text, { delay = 0 } = {}) {
      if (delay === 0) return driver.keys(text);
      for (const char of text) {
        await driver.keys(char);
        await sleep(delay);
      }
    },
    press: (key) => driver.press(key),
    /** Focuses the field, selects what it holds and types `text` over it (or deletes it). */
    async fill(query, text) {
      await app.click(query);
      await run("(found) => found[0].select()", query);
      if (text === "") await driver.press("Backspace");
      else await driver.keys(text);
    },
    /**
     * Picks the option with `value` in a drop-down and tells the page, as a choice by the user
     * does: the engines draw a drop-down's list outside the page, where input cannot reach it.
     */
    async choose(query, value) {
      await app.waitFor(query);
      await run(
        "(found, value) => { found[0].value = value; found[0].dispatchEvent(new Event('change', { bubbles: true })); }",
        query,
        [value],
      );
    },
    resize: (width, height) => driver.resize(width, height),
    reload: () => driver.reload(),
    setDesktopColorScheme: (scheme) => driver.setColorScheme(scheme),
    exited: () => driver.exited(),
    /** Runs a whole script text in the page (a library's bundle), outside any function of ours. */
    inject: (source) => driver.inject(source),
    /** A key of the store as the engine persisted it (localStorage, or the host's store file). */
    stored: (key) => driver.stored(key),
    /** The addresses handed to the URL opener so far (recorded by the browser stand-in, or xdg-open). */
    opened: () => driver.opened(),
    /**
     * Saves build/screenshots/<engine>/<name>.png of the whole page. The shell scrolls inside its
     * page area, so the window is made tall enough to show all of it, and then restored.
     */
    async screenshot(name) {
      await mkdir(SCREENSHOTS, { recursive: true });
      const size = await app.evaluate(() => [innerWidth, innerHeight]);
      const hidden = await app.evaluate(() => {
        const area = document.querySelector(".app-page-area");
        return area ? Math.max(0, area.scrollHeight - area.clientHeight) : 0;
      });
      if (hidden > 0) await driver.resize(size[0], size[1] + hidden);
      try {
        await driver.screenshot(join(SCREENSHOTS, `${name}.png`));
      } finally {
        if (hidden > 0) await driver.resize(size[0], size[1]);
      }
    },
    close: () => driver.close(),
  };
  return app;
}

// The stacks of this file. A test that fails before closing its page leaves the page open and its
// holds, failures and answers on the proxy: the test's end takes them away, before the next test
// makes its own setup, which opening its page then leaves alone.
const stacks = new Set();
afterEach(async () => {
  for (const stack of stacks) await stack.endTest();
});

/**
 * Starts the service, the proxy and the engine once for a scenario file; `open` loads the interface
 * in a fresh profile (closing the one opened before), `stop` ends everything.
 */
export async function startStack({ desktopPortal = false } = {}) {
  const service = await startService();
  let proxy;
  let engine;
  try {
    // The real window may talk only to http://localhost:3000.
    proxy = await startApiProxy(service.origin, ENGINE === "native" ? 3000 : 0);
    const apiBase =
      ENGINE === "native" ? "http://localhost:3000" : `http://127.0.0.1:${proxy.port}`;
    const module =
      ENGINE === "native"
        ? await import("./native/engine.mjs")
        : await import("./browser/engine.mjs");
    engine = await module.startEngine({ apiBase, desktopPortal });
  } catch (err) {
    await proxy?.close();
    await service.stop();
    throw err;
  }
  // The page shown and its engine's close, which runs once however many ways ask for it.
  let current = null;
  const closeShown = async () => {
    const shown = current;
    current = null;
    await shown?.closeEngine().catch(() => {});
  };
  const stack = {
    engine: ENGINE,
    api: proxy.api,
    async service(path, init) {
      const response = await fetch(new URL(path, service.origin), init);
      return response.json();
    },
    /**
     * Opens the interface at `width`×`height` (CSS px) and device pixel `scale`, with the settings'
     * `refreshSeconds` and further `settings` fields and `store` keys, preferring reduced motion when `reducedMotion`,
     * the `colorScheme` and `contrast` given, and resolves once it has mounted.
     */
    async open({
      width = 1280,
      height = 800,
      scale = 1,
      reducedMotion = false,
      colorScheme = undefined,
      contrast = undefined,
      refreshSeconds = 60,
      settings = {},
      store = {},
    } = {}) {
      // The page before goes; the proxy setup made since, for this page, stays.
      await closeShown();
      proxy.api.forget();
      const seed = {
        "tarnvale:settings": JSON.stringify({
          apiBase: engine.apiBase,
          refreshSeconds,
          ...settings,
        }),
        ...store,
      };
      const driver = await engine.open({
        width,
        height,
        scale,
        reducedMotion,
        colorScheme,
        contrast,
        store: seed,
      });
      let closing = null;
      const closeEngine = () => (closing ??= driver.close());
      const app = makeApp(driver);
      app.close = async () => {
        if (current?.app === app) current = null;
        proxy.api.reset();
        await closeEngine();
      };
      current = { app, closeEngine };
      await app.waitUntil(() => document.getElementById("root")?.childElementCount > 0);
      return app;
    },
    /** The end of a test: the page it left open and its proxy setup go. */
    async endTest() {
      await closeShown();
      proxy.api.reset();
    },
    async stop() {
      stacks.delete(stack);
      await closeShown();
      await engine.stop();
      await proxy.close();
      await service.stop();
    },
  };
  stacks.add(stack);
  return stack;
}
