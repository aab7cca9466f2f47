import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import { createServer } from "node:http";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import { makeProfile, launch, hostCall, startDunst, waitFor, IDENTIFIER } from "./harness.mjs";

const SETTINGS = '{"apiBase":"http://localhost:3000","refreshSeconds":60}';
let profile;
let app;
let dunst;

before(async () => {
  profile = await makeProfile({ "tarnvale:settings": SETTINGS });
  dunst = await startDunst(profile.root);
  app = await launch(profile);
});

after(async () => {
  await app?.stop();
  dunst?.stop();
  await profile?.remove();
});

test("the window is titled Tarnvale, opens at 1280 x 800 and never shrinks below 960 x 600", async () => {
  const { driver } = app;
  assert.equal(await driver.getTitle(), "Tarnvale");
  const window = driver.manage().window();
  const start = await window.getRect();
  assert.deepEqual([start.width, start.height], [1280, 800]);

  await window.setRect({ width: 700, height: 400 });
  const small = await window.getRect();
  assert.deepEqual([small.width, small.height], [960, 600]);

  await window.setRect({ width: 1500, height: 950 });
  const large = await window.getRect();
  assert.deepEqual([large.width, large.height], [1500, 950]);
});

test("the window carries the 32 x 32 icon and the role main", async () => {
  const { stdout } = await promisify(execFile)("xprop", [
    "-name",
    "Tarnvale",
    "_NET_WM_ICON",
    "WM_WINDOW_ROLE",
  ]);
  assert.match(stdout, /_NET_WM_ICON\(CARDINAL\) = \s*Icon \(32 x 32\)/);
  assert.match(stdout, /WM_WINDOW_ROLE\(STRING\) = "main"/);
});

test("the page comes from the embedded resources, with their media types, the document with its content-security policy", async () => {
  const { driver } = app;
  assert.equal(await driver.getCurrentUrl(), "tarnvale://localhost/index.html");
  await waitFor("the interface to mount", async () =>
    driver.executeScript("return document.getElementById('root').childElementCount > 0"),
  );
  const served = await driver.executeAsyncScript(`const done = arguments[0];
    const script = document.querySelector("script[type=module]").getAttribute("src");
    const style = document.querySelector("link[rel=stylesheet]").getAttribute("href");
    const describe = async (path) => {
      const response = await fetch(path);
      const text = await response.text();
      return { status: response.status, type: response.headers.get("content-type"),
               csp: response.headers.get("content-security-policy"), length: text.length,
               isIndex: text.includes('<div id="root">') };
    };
    Promise.all(["/", "/quote/AAPL", script, style].map(describe)).then(done, (e) => done(String(e)));`);
  const [root, unknown, script, style] = served;
  assert.deepEqual(root, { ...root, status: 200, type: "text/html", isIndex: true });
  assert.match(
    root.csp,
    /^default-src 'none'; script-src 'self';/,
    "the document carries the policy",
  );
  assert.equal(script.csp, null, "only documents carry the policy");
  assert.deepEqual(unknown, root, "an unknown path answers with index.html");
  assert.equal(script.type, "text/javascript");
  assert.equal(style.type, "text/css");
  assert.ok(script.length > 1000 && !script.isIndex);
});

test("the page world sees the store seed but not the host's message handler", async () => {
  const seen = await app.driver.executeScript(
    "return { seed: window.__TARNVALE_HOST__, webkit: typeof window.webkit, secure: window.isSecureContext }",
  );
  assert.deepEqual(seen.seed, { store: { "tarnvale:settings": SETTINGS } });
  assert.equal(seen.webkit, "undefined");
  assert.equal(seen.secure, true);
});

test("bridge calls reach the host services and answer the page", async () => {
  const { driver } = app;
  const granted = await hostCall(driver, "notification.isPermissionGranted");
  assert.deepEqual([granted.ok, granted.value], [true, true]);

  const set = await hostCall(driver, "store.set", { key: "tarnvale:watchlist", value: '["NVDA"]' });
  assert.equal(set.ok, true);
  assert.equal((await profile.store())["tarnvale:watchlist"], '["NVDA"]');
  const removed = await hostCall(driver, "store.remove", { key: "tarnvale:watchlist" });
  assert.equal(removed.ok, true);
  assert.equal((await profile.store())["tarnvale:watchlist"], undefined);

  const refused = await hostCall(driver, "http.send", {
    method: "GET",
    url: "http://127.0.0.1:9/api/quote/AAPL",
    headers: [],
    body: null,
  });
  assert.deepEqual(
    [refused.ok, refused.error],
    [false, "url not allowed on the configured scope: http://127.0.0.1:9/api/quote/AAPL"],
  );
  const unknown = await hostCall(driver, "shell.execute", { cmd: "true" });
  assert.equal(unknown.ok, false);

  const shown = await hostCall(driver, "notification.show", {
    title: "NVDA above 100",
    body: "Now 101",
  });
  assert.deepEqual([shown.ok, shown.value], [true, null]);
  await waitFor("the notification at the server", async () =>
    (await dunst.summaries()).includes("NVDA above 100"),
  );
});

test("an allowed request answers with status, lower-case headers and the exact body bytes", async () => {
  const received = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      received.push({ headers: request.headers, body: Buffer.concat(chunks) });
      // Node writes header values as Latin-1: the é goes out as the single byte 0xE9.
      response.writeHead(200, "Fine", {
        "X-Reply": "yes",
        "Content-Type": "application/octet-stream",
        "X-Latin1": "caf\u00e9",
      });
      response.end(Buffer.from([0, 255, 1]));
    });
  });
  // The allow-list admits only this port on loopback; the test's network namespace keeps it free.
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(3000, "127.0.0.1", resolve);
  });
  try {
    const reply = await hostCall(app.driver, "http.send", {
      method: "POST",
      url: "http://localhost:3000/api/echo",
      headers: [["Content-Type", "application/octet-stream"]],
      body: Buffer.from([1, 2, 3]).toString("base64"),
    });
    assert.equal(reply.ok, true, reply.error);
    assert.equal(reply.value.status, 200);
    assert.equal(reply.value.statusText, "OK");
    assert.equal(reply.value.url, "http://localhost:3000/api/echo");
    assert.ok(reply.value.headers.some(([name, value]) => name === "x-reply" && value === "yes"));
    assert.ok(
      reply.value.headers.some(([name, value]) => name === "x-latin1" && value === "caf\ufffd"),
    );
    assert.equal(reply.value.body, Buffer.from([0, 255, 1]).toString("base64"));
    assert.deepEqual([...received[0].body], [1, 2, 3]);
    assert.equal(received[0].headers.origin, "tarnvale://localhost");
  } finally {
    server.close();
  }
});

test("a reload seeds the page with the store as the host last persisted it", async () => {
  const { driver } = app;
  const set = await hostCall(driver, "store.set", { key: "tarnvale:alerts", value: "[]" });
  assert.equal(set.ok, true);
  await driver.navigate().refresh();
  const seed = await driver.executeScript("return window.__TARNVALE_HOST__.store");
  assert.deepEqual(seed, { "tarnvale:settings": SETTINGS, "tarnvale:alerts": "[]" });
});

test("a link meant for a new window opens in the default handler, not in the window", async () => {
  const { driver } = app;
  await driver.executeScript(`const link = document.createElement("a");
    link.id = "outside"; link.href = "https://example.com/article?id=1"; link.target = "_blank";
    link.textContent = "Open original"; link.style = "position:fixed;top:0;left:0;z-index:99999";
    document.body.append(link);`);
  await driver.findElement(By.id("outside")).click();
  await waitFor("the URL at the opener", async () =>
    (await profile.openedUrls()).includes("https://example.com/article?id=1"),
  );
  assert.equal(await driver.getCurrentUrl(), "tarnvale://localhost/index.html");
});

test("the link-click script acts only when all six conditions hold", async () => {
  // mailto: links, because the engine's own navigation never hands those to the opener: whatever
  // reaches the opener here came from the link-click script.
  const cases = [
    { why: "new-window target", target: "_blank", opens: true },
    { why: "plain link", opens: false },
    { why: "ctrl held", ctrlKey: true, opens: true },
    { why: "shift held", shiftKey: true, opens: true },
    { why: "alt held", target: "_blank", altKey: true, opens: false },
    { why: "meta held", target: "_blank", metaKey: true, opens: false },
    { why: "middle button", target: "_blank", button: 1, opens: false },
    { why: "page prevented it", target: "_blank", prevented: true, opens: false },
    { why: "inside the link", target: "_blank", inner: true, opens: true },
    { why: "link without address", target: "_blank", noHref: true, opens: false },
    { why: "other scheme", target: "_blank", href: "ftp://example.com/file", opens: false },
  ].map((c, i) => ({ ...c, href: c.href ?? `mailto:case-${i}@example.com` }));
  await app.driver.executeScript(
    `for (const c of arguments[0]) {
      const link = document.createElement("a");
      if (!c.noHref) link.href = c.href;
      if (c.target) link.target = c.target;
      const inner = link.appendChild(document.createElement("span"));
      if (c.prevented) link.addEventListener("click", (e) => e.preventDefault());
      document.body.append(link);
      (c.inner ? inner : link).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true,
        button: c.button ?? 0, ctrlKey: !!c.ctrlKey, shiftKey: !!c.shiftKey, altKey: !!c.altKey,
        metaKey: !!c.metaKey }));
    }
    const last = document.createElement("a");
    last.href = "mailto:last@example.com"; last.target = "_blank"; document.body.append(last);
    last.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));`,
    cases,
  );
  await waitFor("the last link at the opener", async () =>
    (await profile.openedUrls()).includes("mailto:last@example.com"),
  );
  // Launchers run side by side, so their order in the log is not theirs to keep.
  await new Promise((resolve) => setTimeout(resolve, 500));
  const opened = new Set(await profile.openedUrls());
  for (const c of cases) assert.equal(opened.has(c.href), c.opens, c.why);
  assert.equal(await app.driver.getCurrentUrl(), "tarnvale://localhost/index.html");
});

// Sample text over the whole view in one stack, one row a size and weight with the figures'
// features on, and a snapshot of the view.
const FONT_SAMPLE =
  "Tarnvale AAPL ^GSPC 0123456789 +1.25 % \u22120.40 \u20ac\u00a3\u00a5 \u25b2\u25bc \u00e9\u00df\u03a9";
const FONT_PROPERTIES = ["--font-sans", "--font-mono", "--font-code"];

async function fontSamples(driver, property, fontFamily) {
  await driver.executeAsyncScript(
    `const [family, text, drawn] = arguments;
     document.getElementById("font-sample")?.remove();
     const box = document.createElement("div");
     box.id = "font-sample";
     box.style.cssText = "position:fixed;inset:0;z-index:99999;background:#000;color:#fff;padding:4px;font-feature-settings:'tnum','cv11'";
     box.style.fontFamily = family;
     for (const [size, weight] of [[11, 400], [13, 500], [16, 400], [16, 600], [24, 700]]) {
       const row = document.createElement("div");
       row.style.cssText = "font-size:" + size + "px;font-weight:" + weight + ";white-space:pre";
       row.textContent = text;
       box.append(row);
     }
     document.body.append(box);
     // Without compositing the driver's snapshot waits for the next paint: keep painting.
     const mark = document.createElement("div");
     mark.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;opacity:0.01";
     box.append(mark);
     let frames = 0;
     const tick = () => {
       mark.style.background = frames % 2 ? "#000" : "#111";
       if (++frames < 600 && mark.isConnected) requestAnimationFrame(tick);
     };
     requestAnimationFrame(tick);
     requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(drawn, 50)));`,
    fontFamily ?? `var(${property})`,
    FONT_SAMPLE,
  );
  return driver.takeScreenshot();
}

test("the theme's font stacks are cut to the families this system has, which draw the same glyphs", async () => {
  const { driver } = app;
  await waitFor("the interface to mount", async () =>
    driver.executeScript("return document.getElementById('root').childElementCount > 0"),
  );
  const stacks = await driver.executeScript(
    `const names = arguments[0];
     const declared = {};
     for (const sheet of document.styleSheets)
       for (const rule of sheet.cssRules)
         if (rule.selectorText === ":root")
           for (const name of names) {
             const value = rule.style.getPropertyValue(name).trim();
             if (value) declared[name] = value;
           }
     const used = getComputedStyle(document.documentElement);
     return names.map((name) => ({ name, declared: declared[name], used: used.getPropertyValue(name).trim() }));`,
    FONT_PROPERTIES,
  );
  for (const { name, declared, used } of stacks) {
    assert.ok(declared, `the theme declares ${name}`);
    assert.notEqual(used, declared, `${name} is cut to what resolves`);
    assert.ok(used.split(",").length < declared.split(",").length, `${name}: ${used}`);
    const theirs = await fontSamples(driver, name, declared);
    const ours = await fontSamples(driver, name);
    assert.ok(ours === theirs, `${name} (${used}) draws the same pixels as ${declared}`);
  }
  // The comparison sees a different face.
  const serif = await fontSamples(driver, "--font-sans", "serif");
  assert.notEqual(serif, await fontSamples(driver, "--font-sans"));
  await driver.executeScript('document.getElementById("font-sample").remove()');
});

test("closing the window ends the process with status 0 after the cookie jar is written", async () => {
  await app.driver.close();
  const status = await waitFor("the program to exit", async () => {
    const value = await profile.exitStatus();
    return value === null ? false : { value };
  });
  assert.equal(status.value, 0);
  const cache = await readdir(join(profile.cache, IDENTIFIER));
  assert.ok(cache.includes("cookies.txt"), `cache holds ${cache}`);
});
