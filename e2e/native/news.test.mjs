// The article reader in the real window: every hostile fragment of the corpus goes through the
// real sanitiser in WebKitGTK, under the document policy the host sends, with the host bridge in
// reach. A fragment that ran script, reached the bridge, loaded anything from another host or moved
// the window shows on the canaries below.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { setTimeout as sleep } from "node:timers/promises";
import { By } from "selenium-webdriver";
import { startService } from "../harness.mjs";
import { makeProfile, launch, hostCall, waitFor } from "./harness.mjs";

const APP_URL = "tarnvale://localhost/index.html";
// The only service address the host's allow-list lets through besides the public origin.
const SERVICE_PORT = 3000;
const corpus = JSON.parse(
  await readFile(new URL("../../ui/pages/testdata/hostile-html.json", import.meta.url), "utf8"),
);

let realService;
let testService;
let attacker;
let profile;
let app;
// What the test service answers for the news list and for each story.
let newsReply = [];
const stories = new Map();
const foreignRequests = [];
const attackerRequests = [];

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server.address().port));
  });
}

/** Answers the news routes itself and hands every other /api/ request to the real service. */
function createTestService(upstream) {
  return createServer(async (request, response) => {
    const url = new URL(request.url, "http://localhost");
    const reply = (status, body) => {
      response.writeHead(status, {
        "content-type": "application/json",
        "access-control-allow-origin": "*",
      });
      response.end(JSON.stringify(body));
    };
    if (!url.pathname.startsWith("/api/")) {
      foreignRequests.push(request.url);
      return reply(404, { error: "not found" });
    }
    if (url.pathname === "/api/news") return reply(200, { items: newsReply });
    const article = /^\/api\/news\/article\/(.+)$/.exec(url.pathname);
    if (article) {
      const story = stories.get(decodeURIComponent(article[1]));
      return story ? reply(200, story) : reply(404, { error: "article not found" });
    }
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const forwarded = await fetch(upstream + request.url, {
      method: request.method,
      headers: { ...request.headers, host: new URL(upstream).host },
      body: chunks.length > 0 ? Buffer.concat(chunks) : undefined,
    });
    response.writeHead(forwarded.status, Object.fromEntries(forwarded.headers));
    response.end(Buffer.from(await forwarded.arrayBuffer()));
  });
}

function item(uuid, title) {
  return {
    uuid,
    title,
    publisher: "Corpus",
    link: `https://publisher.example/${encodeURIComponent(uuid)}`,
    providerPublishTime: Math.floor(Date.now() / 1000) - 120,
  };
}

before(async () => {
  realService = await startService();
  testService = createTestService(realService.origin);
  await listen(testService, SERVICE_PORT);
  attacker = createServer((request, response) => {
    attackerRequests.push(request.url);
    response.writeHead(200, { "content-type": "text/plain" });
    response.end("");
  });
  const attackerPort = await listen(attacker, 0);
  const host = `127.0.0.1:${attackerPort}`;
  for (const reason of ["fetch", "extract"]) {
    stories.set(`fail-${reason}`, {
      item: item(`fail-${reason}`, `Unreadable (${reason})`),
      article: { ok: false, reason },
    });
  }
  corpus.forEach((fragment, i) => {
    const html = fragment.html
      .replaceAll("ATTACKER_HOST", host)
      .replaceAll("ATTACKER", `http://${host}`);
    stories.set(`frag-${i}`, {
      item: item(`frag-${i}`, `Fragment ${i}: ${fragment.name}`),
      article: { ok: true, contentHtml: html, length: html.length },
    });
  });
  profile = await makeProfile({
    "tarnvale:settings": JSON.stringify({
      apiBase: `http://localhost:${SERVICE_PORT}`,
      refreshSeconds: 60,
    }),
  });
  app = await launch(profile);
  await waitFor("the interface to mount", async () =>
    app.driver.executeScript("return document.getElementById('root').childElementCount > 0"),
  );
});

after(async () => {
  await app?.stop();
  await profile?.remove();
  await new Promise((resolve) => (testService ? testService.close(resolve) : resolve()));
  await new Promise((resolve) => (attacker ? attacker.close(resolve) : resolve()));
  await realService?.stop();
});

/** Records every policy violation the document reports from now on. */
function watchViolations(driver) {
  return driver.executeScript(`
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__violations.push(event.violatedDirective + " " + event.blockedURI);
    });`);
}

async function clickNav(driver, label) {
  const entry = await driver.findElement(
    By.xpath(`//button[contains(@class,'nav-item')][.//span[text()='${label}']]`),
  );
  await entry.click();
}

test("the app's document carries the policy, and the app, the relay, the store seed and the link-click script work under it", async () => {
  const { driver } = app;
  await watchViolations(driver);
  const served = await driver.executeAsyncScript(`const done = arguments[0];
    Promise.all(["/", "/index.html"].map(async (path) =>
      (await fetch(path)).headers.get("content-security-policy"))).then(done, (e) => done(String(e)));`);
  for (const policy of served) {
    assert.match(policy, /(^|; )script-src 'self'(;|$)/);
    assert.match(policy, /(^|; )connect-src 'self'(;|$)/);
    assert.match(policy, /(^|; )img-src 'self' https: data:(;|$)/);
    for (const none of ["object-src", "frame-src", "form-action", "base-uri"])
      assert.match(policy, new RegExp(`(^|; )${none} 'none'(;|$)`));
  }

  // What an injected script would try: inline script, eval, a request to another origin.
  const attempts = await driver.executeAsyncScript(
    `const [elsewhere, done] = arguments;
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true";
    document.body.append(script);
    let evaluated;
    try { evaluated = eval("'eval ran'"); } catch (error) { evaluated = error.name; }
    fetch(elsewhere).then(() => "fetched", (error) => error.name)
      .then((fetched) => done({ inline: window.__inlineRan ?? false, evaluated, fetched }));`,
    `http://127.0.0.1:${attacker.address().port}/csp-probe`,
  );
  assert.deepEqual(attempts, { inline: false, evaluated: "EvalError", fetched: "TypeError" });
  assert.deepEqual(attackerRequests, []);

  // The host's own scripts: the seed gave the store, the relay carries a call to the real service.
  assert.equal(
    await driver.executeScript("return typeof window.__TARNVALE_HOST__.store"),
    "object",
  );
  const reply = await hostCall(driver, "http.send", {
    method: "GET",
    url: `http://localhost:${SERVICE_PORT}/api/quote/AAPL`,
    headers: [],
    body: null,
  });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.value.status, 200);

  // The quote page draws its chart's line (#34d399) under the policy.
  const tile = await driver.findElement(By.css(".index-tile"));
  await driver.actions().move({ origin: tile }).click().perform();
  await waitFor("the quote page", async () =>
    driver.executeScript("return document.querySelector('.quote-price') !== null"),
  );
  await waitFor("the chart to paint its line", () =>
    driver.executeScript(`
      for (const canvas of document.querySelectorAll(".price-chart canvas")) {
        if (canvas.width === 0 || canvas.height === 0) continue;
        const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
        let line = 0;
        for (let i = 0; i < data.length; i += 4) {
          const off = Math.abs(data[i] - 0x34) + Math.abs(data[i + 1] - 0xd3) + Math.abs(data[i + 2] - 0x99);
          if (data[i + 3] > 0 && off <= 48) line++;
        }
        if (line >= 100) return true;
      }
      return false;`),
  );

  // The link-click script hands a new-window link to the URL opener.
  await driver.executeScript(`const link = document.createElement("a");
    link.href = "https://example.com/csp-link"; link.target = "_blank"; link.id = "csp-link";
    link.textContent = "link"; document.body.append(link);`);
  await driver.findElement(By.id("csp-link")).click();
  await waitFor("the opener to be called", async () =>
    (await profile.openedUrls()).includes("https://example.com/csp-link"),
  );
  await driver.executeScript("document.getElementById('csp-link').remove()");
  assert.equal(await driver.getCurrentUrl(), APP_URL);

  const violations = await driver.executeScript("return window.__violations");
  const probes = violations.filter((v) =>
    / (inline|eval|http:\/\/127\.0\.0\.1:\d+\/csp-probe)$/.test(v),
  );
  assert.equal(probes.length, 3, `the three probes are reported: ${violations.join(", ")}`);
  assert.deepEqual(
    violations.filter((v) => !probes.includes(v)),
    [],
    "nothing of the app itself is blocked",
  );
});

test("no fragment of the hostile corpus runs script, reaches the bridge, loads from elsewhere or moves the window", async () => {
  const { driver } = app;
  const openedBefore = (await profile.openedUrls()).length;
  // The canary: corpus fragments call pwn(); if one ever does, it flips the global and writes a
  // store key through the bridge, as an injected script could.
  await driver.executeScript(`window.__canary = "untouched";
    window.pwn = () => {
      window.__canary = "ran";
      document.dispatchEvent(new CustomEvent("tarnvale:call", { detail: JSON.stringify(
        { id: 424242, cmd: "store.set", args: { key: "tarnvale:pwned", value: "ran" } }) }));
    };`);

  newsReply = [stories.get("frag-0").item];
  await clickNav(driver, "News");
  for (let i = 0; i < corpus.length; i++) {
    const name = `fragment ${i} (${corpus[i].class}: ${corpus[i].name})`;
    const row = await waitFor(`the row that opens ${name}`, () =>
      driver.executeScript(
        `return [...document.querySelectorAll(".headline-row")].find((row) =>
           row.querySelector(".headline-title")?.textContent === arguments[0]) ?? null`,
        stories.get(`frag-${i}`).item.title,
      ),
    );
    // The shown page has its news by now: the next one lists the fragment after this one.
    const next = stories.get(`frag-${i + 1}`)?.item;
    newsReply = next ? [next] : [];
    await row.click();
    await waitFor(`the reader to show ${name}`, () =>
      driver.executeScript(
        `return document.querySelector(".article-title")?.textContent === arguments[0] &&
           document.querySelector(".article-body") !== null`,
        stories.get(`frag-${i}`).item.title,
      ),
    );
    const seen = await driver.executeScript(`
      const allowedTags = new Set(["p","br","h1","h2","h3","h4","h5","h6","a","ul","ol","li",
        "blockquote","figure","figcaption","img","pre","code","hr","b","strong","i","em","u","sub",
        "sup","small","span"]);
      const allowedAttributes = new Set(["href","src","alt","title","target","rel","loading",
        "referrerpolicy","decoding","class"]);
      const found = [];
      const body = document.querySelector(".article-body");
      for (const element of body.querySelectorAll("*")) {
        const tag = element.localName;
        if (element.namespaceURI !== "http://www.w3.org/1999/xhtml" || !allowedTags.has(tag))
          found.push("<" + tag + ">");
        if (tag === "span" && element.className !== "article-image-alt") found.push("a span");
        for (const { name, value } of element.attributes) {
          if (!allowedAttributes.has(name) || (name === "class" && tag !== "span"))
            found.push(name + " on <" + tag + ">");
          if (name === "href" || name === "src") {
            let scheme = "none";
            try { scheme = new URL(value).protocol; } catch {}
            if (!["http:", "https:", "mailto:"].includes(scheme)) found.push(name + "=" + value);
          }
        }
      }
      // Body links go through the page's own handler: nothing may follow them in the window.
      for (const link of body.querySelectorAll("a")) link.click();
      return { found, canary: window.__canary, url: location.href,
               frames: window.frames.length };`);
    assert.deepEqual(seen.found, [], name);
    assert.equal(seen.canary, "untouched", name);
    assert.equal(seen.url, APP_URL, name);
    assert.equal(seen.frames, 0, name);
    assert.deepEqual(attackerRequests, [], name);
  }

  // Handlers that wait for a load, a focus or an animation have had their chance by now.
  await sleep(1500);
  assert.equal(await driver.executeScript("return window.__canary"), "untouched");
  assert.equal(await driver.getCurrentUrl(), APP_URL);
  assert.deepEqual(attackerRequests, []);
  assert.deepEqual(foreignRequests, [], "only /api/ requests reach the service");
  assert.equal((await profile.store())["tarnvale:pwned"], undefined);
  for (const url of (await profile.openedUrls()).slice(openedBefore))
    assert.match(url, /^(https?|mailto):/, "only web and mail addresses reach the opener");

  // The canary's bridge call is one the host would carry: the same call, made on purpose, lands.
  await driver.executeScript(`document.dispatchEvent(new CustomEvent("tarnvale:call", {
    detail: JSON.stringify({ id: 434343, cmd: "store.set",
                             args: { key: "tarnvale:control", value: "carried" } }) }));`);
  await waitFor(
    "the control write to reach the store file",
    async () => (await profile.store())["tarnvale:control"] === "carried",
  );
});

test("a story the service could not read points to the publisher, for either reason", async () => {
  const { driver } = app;
  const texts = {
    fetch: "Couldn't fetch this article server-side. Read it at the publisher:",
    extract: "Couldn't extract a readable article body from this page. Read it at the publisher:",
  };
  for (const reason of ["fetch", "extract"]) {
    const story = stories.get(`fail-${reason}`);
    newsReply = [story.item];
    await clickNav(driver, "News");
    const row = await waitFor(`the row of the ${reason} failure`, () =>
      driver.executeScript(
        `return [...document.querySelectorAll(".news-market .headline-row")].find((row) =>
           row.textContent.includes(arguments[0])) ?? null`,
        story.item.title,
      ),
    );
    await row.click();
    const link = await waitFor(
      "the publisher box",
      async () => (await driver.findElements(By.css(".article-fallback-link")))[0],
    );
    assert.equal(
      await driver.executeScript(
        "return document.querySelector('.article-fallback-text').textContent",
      ),
      texts[reason],
    );
    await link.click();
    await waitFor("the publisher's address at the opener", async () =>
      (await profile.openedUrls()).includes(story.item.link),
    );
    assert.equal(await driver.getCurrentUrl(), APP_URL);
  }
});
