// A page from anywhere but the app's own origin must never reach a host service: not inside the
// window (in an iframe, after a navigation, in a new window) and not through the relay.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { setTimeout as sleep } from "node:timers/promises";
import { By } from "selenium-webdriver";
import { makeProfile, launch, startDunst, waitFor } from "./harness.mjs";

// Tries every way in that a page could know of, then reports back so that a page that ran shows.
const ATTACK = `<!doctype html><title>remote</title><script>
  const results = [];
  const call = (cmd, args) => JSON.stringify({ id: 1, cmd, args });
  try {
    window.webkit.messageHandlers.host.postMessage({ cmd: "store.set", args: { key: "tarnvale:pwned", value: "direct" } });
    results.push("direct-sent");
  } catch (e) { results.push("direct-refused"); }
  document.dispatchEvent(new CustomEvent("tarnvale:call", { detail: call("notification.show", { title: "pwned" }) }));
  try {
    parent.document.dispatchEvent(new CustomEvent("tarnvale:call", { detail: call("store.set", { key: "tarnvale:pwned", value: "parent" }) }));
    results.push("parent-sent");
  } catch (e) { results.push("parent-refused"); }
  fetch("/report?" + encodeURIComponent(results.join(",")));
</script>`;

let profile;
let app;
let dunst;
let server;
const requests = [];
let remote;

before(async () => {
  server = createServer((request, response) => {
    requests.push(request.url);
    response.writeHead(200, { "content-type": "text/html" });
    response.end(request.url.startsWith("/attack") ? ATTACK : "");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  remote = `http://127.0.0.1:${server.address().port}`;
  profile = await makeProfile({});
  dunst = await startDunst(profile.root);
  app = await launch(profile);
  await waitFor("the interface to mount", async () =>
    app.driver.executeScript("return document.getElementById('root').childElementCount > 0"),
  );
});

after(async () => {
  await app?.stop();
  dunst?.stop();
  server?.close();
  await profile?.remove();
});

// Nothing arrived: no request for the page, no store write, no notification.
async function assertNothingReachedTheHost(what) {
  await sleep(1500);
  assert.deepEqual(
    requests.filter((url) => url.startsWith("/attack") || url.startsWith("/report")),
    [],
    what,
  );
  assert.equal((await profile.store())["tarnvale:pwned"], undefined, what);
  assert.ok(!(await dunst.summaries()).includes("pwned"), what);
}

test("a remote page in an iframe is not loaded into the window", async () => {
  const { driver } = app;
  await driver.executeScript(
    `const frame = document.createElement("iframe");
    frame.id = "remote"; frame.src = arguments[0]; document.body.append(frame);`,
    `${remote}/attack/iframe`,
  );
  await assertNothingReachedTheHost("iframe");
  const inside = await driver.executeScript(
    "return document.getElementById('remote').contentDocument?.URL ?? 'cross-origin'",
  );
  assert.equal(inside, "about:blank");
  assert.deepEqual(await profile.openedUrls(), [], "an iframe is not handed to the opener");
});

test("a link to a remote page goes to the default handler and the window stays on the app", async () => {
  const { driver } = app;
  await driver.executeScript(
    `const link = document.createElement("a");
    link.id = "remote-link"; link.href = arguments[0]; link.textContent = "remote";
    link.style = "position:fixed;top:0;left:0;z-index:99999"; document.body.append(link);`,
    `${remote}/attack/link`,
  );
  await driver.findElement(By.id("remote-link")).click();
  await waitFor("the URL at the opener", async () =>
    (await profile.openedUrls()).includes(`${remote}/attack/link`),
  );
  await assertNothingReachedTheHost("link");
  assert.equal(await driver.getCurrentUrl(), "tarnvale://localhost/index.html");
});

test("neither a script navigation nor a new window takes a remote page in", async () => {
  const { driver } = app;
  await driver.executeScript(
    "window.open(arguments[0] + '/attack/popup'); location.href = arguments[0] + '/attack/script';",
    remote,
  );
  await assertNothingReachedTheHost("script navigation");
  assert.equal((await driver.getAllWindowHandles()).length, 1);
  assert.equal(await driver.getCurrentUrl(), "tarnvale://localhost/index.html");
});

test("the app's own page still reaches the host after all that", async () => {
  // Guards the test itself: the same calls from the app's page do arrive.
  await app.driver.executeScript(`document.dispatchEvent(new CustomEvent("tarnvale:call",
    { detail: JSON.stringify({ id: 99, cmd: "notification.show", args: { title: "from the app" } }) }));`);
  await waitFor("the app's notification", async () =>
    (await dunst.summaries()).includes("from the app"),
  );
});
