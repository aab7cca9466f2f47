import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  HostCallError,
  STORE_QUOTA_UNITS,
  createBrowserHost,
  createNativeHost,
  isNativeHost,
  isNotificationPermissionGranted,
  onHostOpenQuote,
  requestNotificationPermission,
  setHostForTests,
  storeGetItem,
  type Host,
} from "./host";
import { TestHost } from "./testHost";

interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

type Outcome = { ok: true; value: unknown } | { ok: false; error: string } | "later";

/** Stands in for the relay of the bridge's script world: answers calls with reply events. */
class Relay {
  readonly calls: Call[] = [];
  outcome: (call: Call) => Outcome = () => ({ ok: true, value: null });
  private readonly listener = (event: Event) => {
    const call = JSON.parse((event as CustomEvent<string>).detail) as Call;
    this.calls.push(call);
    const outcome = this.outcome(call);
    if (outcome !== "later") queueMicrotask(() => this.reply(call.id, outcome));
  };

  constructor() {
    document.addEventListener("tarnvale:call", this.listener);
  }

  reply(id: number, outcome: Exclude<Outcome, "later">): void {
    document.dispatchEvent(
      new CustomEvent("tarnvale:reply", { detail: JSON.stringify({ id, ...outcome }) }),
    );
  }

  close(): void {
    document.removeEventListener("tarnvale:call", this.listener);
  }
}

// The page as the native window loads it, on the app's own origin.
const appWindow = () =>
  ({ document, location: { href: "tarnvale://localhost/quote" } }) as unknown as Window;

let relay: Relay;
beforeEach(() => {
  relay = new Relay();
});
afterEach(() => {
  relay.close();
  setHostForTests(null);
});

describe("native host: http.send", () => {
  // Text goes as itself, other bytes as base64; either way the bytes come out exactly.
  const bodies: [string, Uint8Array, { body: string; bodyEncoding: string }][] = [
    [
      "UTF-8 JSON as text",
      new TextEncoder().encode('{"a":"\u00e9 \u{1F4C8}"}'),
      { body: '{"a":"\u00e9 \u{1F4C8}"}', bodyEncoding: "text" },
    ],
    [
      "a leading byte-order mark kept",
      new Uint8Array([0xef, 0xbb, 0xbf, 0x7b, 0x7d]),
      { body: "\ufeff{}", bodyEncoding: "text" },
    ],
    ["an empty body as text", new Uint8Array([]), { body: "", bodyEncoding: "text" }],
    [
      "bytes that are not UTF-8 as base64",
      new Uint8Array([0, 0xff, 0x80, 0x7b]),
      { body: btoa(String.fromCharCode(0, 0xff, 0x80, 0x7b)), bodyEncoding: "base64" },
    ],
  ];

  it.each(bodies)(
    "sends absolute URLs and %s, and reads the reply's exact bytes",
    async (_, bytes, wire) => {
      relay.outcome = () => ({
        ok: true,
        value: {
          status: 201,
          statusText: "Created",
          url: "http://localhost:3000/api/x",
          headers: [["content-type", "application/json"]],
          ...wire,
        },
      });
      const host = createNativeHost(appWindow(), { store: {} });
      const reply = await host.sendHttpRequest({
        method: "POST",
        url: "http://localhost:3000/api/x",
        headers: [["content-type", "application/json"]],
        body: new Uint8Array(bytes),
      });
      expect(relay.calls[0]).toEqual({
        id: relay.calls[0].id,
        cmd: "http.send",
        args: {
          method: "POST",
          url: "http://localhost:3000/api/x",
          headers: [["content-type", "application/json"]],
          ...wire,
        },
      });
      expect(reply).toEqual({
        status: 201,
        statusText: "Created",
        url: "http://localhost:3000/api/x",
        headers: [["content-type", "application/json"]],
        body: bytes,
      });
    },
  );

  it("resolves a relative URL against the page and keeps a null body null", async () => {
    relay.outcome = () => ({
      ok: true,
      value: { status: 204, statusText: "No Content", url: "", headers: [], body: null },
    });
    const host = createNativeHost(appWindow(), {});
    const reply = await host.sendHttpRequest({
      method: "GET",
      url: "/api/quote/AAPL",
      headers: [],
      body: null,
    });
    expect(relay.calls[0].args).toMatchObject({
      url: "tarnvale://localhost/api/quote/AAPL",
      body: null,
    });
    expect(reply.body).toBeNull();
  });

  it.each<[string, Exclude<Outcome, "later">, string]>([
    [
      "a failure text",
      { ok: false, error: "scheme tarnvale not supported" },
      "scheme tarnvale not supported",
    ],
    ["a malformed reply", { ok: true, value: { status: "200" } }, "malformed http.send reply"],
    [
      "a body in an encoding it does not know",
      {
        ok: true,
        value: {
          status: 200,
          statusText: "OK",
          url: "",
          headers: [],
          body: "x",
          bodyEncoding: "hex",
        },
      },
      "malformed http.send reply",
    ],
  ])("rejects on %s", async (_, outcome, text) => {
    relay.outcome = () => outcome;
    const host = createNativeHost(appWindow(), {});
    const sent = host.sendHttpRequest({
      method: "GET",
      url: "http://localhost:3000/",
      headers: [],
      body: null,
    });
    await expect(sent).rejects.toBeInstanceOf(HostCallError);
    await expect(sent).rejects.toThrow(text);
  });

  it("matches replies to calls by id, in any order, ignoring stray events", async () => {
    relay.outcome = () => "later";
    const host = createNativeHost(appWindow(), {});
    const first = host.openUrl("https://a.example/");
    const second = host.openUrl("file:///etc/passwd");
    document.dispatchEvent(new CustomEvent("tarnvale:reply", { detail: "{not json" }));
    document.dispatchEvent(
      new CustomEvent("tarnvale:reply", { detail: { id: relay.calls[0].id, ok: false } }),
    );
    document.dispatchEvent(
      new CustomEvent("tarnvale:reply", { detail: JSON.stringify({ id: 999, ok: true }) }),
    );
    relay.reply(relay.calls[1].id, {
      ok: false,
      error: "Not allowed to open url file:///etc/passwd",
    });
    relay.reply(relay.calls[0].id, { ok: true, value: null });
    await expect(second).rejects.toThrow("Not allowed to open url file:///etc/passwd");
    await expect(first).resolves.toBeUndefined();
    expect(relay.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["opener.open", { url: "https://a.example/" }],
      ["opener.open", { url: "file:///etc/passwd" }],
    ]);
  });
});

describe("native host: quote pages the host asks for", () => {
  const ask = (detail: unknown) =>
    document.dispatchEvent(new CustomEvent("tarnvale:open", { detail }));

  it("hands the latest request made before anyone listened over at once, then each new one", () => {
    ask(JSON.stringify({ symbol: "NVDA" }));
    ask(JSON.stringify({ symbol: "MSFT" }));
    const opened: string[] = [];
    const stop = onHostOpenQuote((symbol) => opened.push(symbol));
    expect(opened).toEqual(["MSFT"]);
    ask(JSON.stringify({ symbol: "AAPL" }));
    stop();
    ask(JSON.stringify({ symbol: "KO" }));
    expect(opened).toEqual(["MSFT", "AAPL"]);
    // KO waited for the next listener.
    const later: string[] = [];
    onHostOpenQuote((symbol) => later.push(symbol))();
    expect(later).toEqual(["KO"]);
  });

  it("ignores requests that are not a JSON record with a symbol", () => {
    const opened: string[] = [];
    const stop = onHostOpenQuote((symbol) => opened.push(symbol));
    for (const detail of [{ symbol: "X" }, "{", "null", JSON.stringify({ symbol: 5 }), "{}"]) {
      ask(detail);
    }
    ask(JSON.stringify({ symbol: "" }));
    stop();
    expect(opened).toEqual([]);
  });
});

describe("native host: notifications", () => {
  it("asks the host and passes the notification's fields", async () => {
    relay.outcome = (call) =>
      call.cmd === "notification.isPermissionGranted"
        ? { ok: true, value: true }
        : call.cmd === "notification.requestPermission"
          ? { ok: true, value: "granted" }
          : { ok: true, value: null };
    const host = createNativeHost(appWindow(), {});
    expect(await host.isNotificationPermissionGranted()).toBe(true);
    expect(await host.requestNotificationPermission()).toBe("granted");
    await host.showNotification({
      title: "AAPL above 150",
      body: "Now 151.00 \u2014 alert triggered.",
    });
    await host.showNotification({ title: "t", body: "b", symbol: "AAPL" });
    expect(relay.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["notification.isPermissionGranted", {}],
      ["notification.requestPermission", {}],
      [
        "notification.show",
        { title: "AAPL above 150", body: "Now 151.00 \u2014 alert triggered." },
      ],
      ["notification.show", { title: "t", body: "b", symbol: "AAPL" }],
    ]);
  });

  it("remembers a decided permission for the rest of the run", async () => {
    const fake = new TestHost();
    fake.permissionGranted = false;
    fake.permissionAnswer = "denied";
    setHostForTests(fake);
    expect(await isNotificationPermissionGranted()).toBe(false);
    expect(await requestNotificationPermission()).toBe("denied");
    expect(await isNotificationPermissionGranted()).toBe(false);
    expect(fake.permissionQueries).toBe(1);
  });
});

describe("native host: local store", () => {
  let host: Host;
  beforeEach(() => {
    host = createNativeHost(appWindow(), {
      store: { "tarnvale:token": "t", "tarnvale:settings": '{"refreshSeconds":60}', bad: 5 },
    });
  });
  const posted = () => relay.calls.map((c) => [c.cmd, c.args]);

  it("reads the seeded copy synchronously, leaving out values that are not text", () => {
    expect(host.storeGetItem("tarnvale:token")).toBe("t");
    expect(host.storeGetItem("tarnvale:settings")).toBe('{"refreshSeconds":60}');
    expect(host.storeGetItem("bad")).toBeNull();
    expect(relay.calls).toHaveLength(0);
  });

  it("applies writes at once and posts them in order", () => {
    host.storeSetItem("tarnvale:watchlist", "[]");
    host.storeRemoveItem("tarnvale:token");
    host.storeSetItem("tarnvale:watchlist", '["KO"]');
    expect(host.storeGetItem("tarnvale:watchlist")).toBe('["KO"]');
    expect(host.storeGetItem("tarnvale:token")).toBeNull();
    expect(posted()).toEqual([
      ["store.set", { key: "tarnvale:watchlist", value: "[]" }],
      ["store.remove", { key: "tarnvale:token" }],
      ["store.set", { key: "tarnvale:watchlist", value: '["KO"]' }],
    ]);
  });

  it("refuses a write beyond the quota synchronously and keeps the old value", () => {
    const seeded =
      "tarnvale:token".length + 1 + "tarnvale:settings".length + '{"refreshSeconds":60}'.length;
    const room = STORE_QUOTA_UNITS - seeded - "big".length;
    host.storeSetItem("big", "x".repeat(room));
    expect(() => host.storeSetItem("big", "x".repeat(room + 1))).toThrow(
      expect.objectContaining({ name: "QuotaExceededError" }),
    );
    expect(host.storeGetItem("big")).toHaveLength(room);
    expect(() => host.storeSetItem("other", "y")).toThrow(DOMException);
    host.storeRemoveItem("tarnvale:token");
    host.storeSetItem("other", "y");
    expect(posted().map(([cmd]) => cmd)).toEqual(["store.set", "store.remove", "store.set"]);
  });

  it("counts a replaced value once", () => {
    const value = "v".repeat(STORE_QUOTA_UNITS / 2);
    host.storeSetItem("k", value);
    host.storeSetItem("k", value);
    expect(host.storeGetItem("k")).toBe(value);
  });

  it("sends an edited value as its edits, and whole once the host refuses them", async () => {
    host.storeSetItem("tarnvale:alerts", "[1,2]");
    const edit = { at: 3, removed: "2", inserted: "20" };
    host.storeEditItem?.("tarnvale:alerts", "[1,20]", [edit]);
    expect(host.storeGetItem("tarnvale:alerts")).toBe("[1,20]");
    // The host holds another process's text: the edits do not fit, and by the time it says so
    // the page has changed the value again; that latest value goes whole.
    relay.outcome = (call) =>
      call.cmd === "store.edit" ? { ok: false, error: "not the page's" } : "later";
    host.storeEditItem?.("tarnvale:alerts", "[1,21]", [{ at: 3, removed: "20", inserted: "21" }]);
    host.storeSetItem("tarnvale:alerts", "[1,22]");
    await new Promise((resolve) => setTimeout(resolve, 10));
    // A key the page had not stored is set whole.
    host.storeEditItem?.("fresh", "[]", []);
    expect(posted()).toEqual([
      ["store.set", { key: "tarnvale:alerts", value: "[1,2]" }],
      ["store.edit", { key: "tarnvale:alerts", length: 5, edits: [[3, "2", "20"]] }],
      ["store.edit", { key: "tarnvale:alerts", length: 6, edits: [[3, "20", "21"]] }],
      ["store.set", { key: "tarnvale:alerts", value: "[1,22]" }],
      ["store.set", { key: "tarnvale:alerts", value: "[1,22]" }],
      ["store.set", { key: "fresh", value: "[]" }],
    ]);
  });

  it("swallows a refused store write from the host", async () => {
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    relay.outcome = () => ({ ok: false, error: "disk full" });
    host.storeSetItem("k", "v");
    await new Promise((resolve) => setTimeout(resolve, 10));
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });
});

describe("choosing the host", () => {
  afterEach(() => {
    delete window.__TARNVALE_HOST__;
    localStorage.clear();
  });

  it("uses the native bridge when the host has seeded the page, else the browser", () => {
    localStorage.setItem("k", "browser");
    expect(isNativeHost()).toBe(false);
    expect(storeGetItem("k")).toBe("browser");
    window.__TARNVALE_HOST__ = { store: { k: "native" } };
    setHostForTests(null);
    expect(isNativeHost()).toBe(true);
    expect(storeGetItem("k")).toBe("native");
  });
});

describe("browser host", () => {
  afterEach(() => {
    delete window.__TARNVALE_NOTIFICATIONS__;
    delete window.__TARNVALE_OPENED__;
    localStorage.clear();
    vi.restoreAllMocks();
  });

  it("sends through fetch without credentials and drops the body of a 204", async () => {
    const fetch = vi.fn(async () => new Response(null, { status: 204, statusText: "No Content" }));
    const host = createBrowserHost({ ...window, fetch } as unknown as Window);
    const reply = await host.sendHttpRequest({
      method: "DELETE",
      url: "http://localhost:3000/api/x",
      headers: [["authorization", "Bearer t"]],
      body: null,
    });
    expect(fetch).toHaveBeenCalledWith("http://localhost:3000/api/x", {
      method: "DELETE",
      headers: [["authorization", "Bearer t"]],
      body: null,
      credentials: "omit",
    });
    expect(reply).toMatchObject({ status: 204, body: null });
  });

  it("turns a fetch failure into a failed host call", async () => {
    const fetch = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    const host = createBrowserHost({ ...window, fetch } as unknown as Window);
    await expect(
      host.sendHttpRequest({ method: "GET", url: "http://x/", headers: [], body: null }),
    ).rejects.toThrow(HostCallError);
  });

  it("keeps the store in localStorage and records notifications and opened URLs", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    const host = createBrowserHost(window);
    host.storeSetItem("tarnvale:x", "1");
    expect(localStorage.getItem("tarnvale:x")).toBe("1");
    host.storeRemoveItem("tarnvale:x");
    expect(host.storeGetItem("tarnvale:x")).toBeNull();
    expect(await host.isNotificationPermissionGranted()).toBe(true);
    expect(await host.requestNotificationPermission()).toBe("granted");
    await host.showNotification({ title: "t", body: "b" });
    await host.showNotification({ title: "t2", body: "b2", sound: "bell" });
    await host.openUrl("https://example.com/");
    expect(window.__TARNVALE_NOTIFICATIONS__).toEqual([
      { title: "t", body: "b" },
      { title: "t2", body: "b2", sound: "bell" },
    ]);
    expect(window.__TARNVALE_OPENED__).toEqual(["https://example.com/"]);
    expect(open).toHaveBeenCalledWith("https://example.com/", "_blank", "noopener");
  });
});
