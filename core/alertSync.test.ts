import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  type Alert,
  createAlert,
  deleteAlert,
  loadAlerts,
  startAlertEngine,
  stopAlertEngine,
} from "./alerts";
import {
  alertFromAccount,
  alertSyncFailedAt,
  mergeAlerts,
  onAlertSync,
  syncAlerts,
  syncedRecord,
} from "./alertSync";
import { type HttpReply, setHostForTests } from "./host";
import { type SentRequest, type TestHost, installTestHost, jsonReply, pathOf } from "./testHost";

const ACCOUNT = "7";
let host: TestHost;
// The account's alerts as the stand-in service holds them.
let held: Map<string, unknown>;

function signIn(): void {
  host.store.set("tarnvale:token", "token-7");
  host.store.set("tarnvale:user", JSON.stringify({ id: 7, email: "ann@example.com" }));
}

function signOut(): void {
  host.store.delete("tarnvale:token");
  host.store.delete("tarnvale:user");
}

/** The service's alert routes over `held`. */
function service(request: SentRequest): HttpReply {
  const path = pathOf(request);
  if (request.method === "GET" && path === "/api/alerts") {
    return jsonReply(200, { alerts: [...held.values()] });
  }
  if (request.method === "POST" && path === "/api/alerts") {
    const alert = JSON.parse(request.body ?? "{}") as { id: string };
    held.set(alert.id, alert);
    return jsonReply(200, { alert });
  }
  if (request.method === "DELETE" && path.startsWith("/api/alerts?id=")) {
    held.delete(decodeURIComponent(path.slice("/api/alerts?id=".length)));
    return jsonReply(200, {});
  }
  return jsonReply(404, { error: "no route" });
}

/** Lets the sync run until `count` requests have left. */
async function requestsSent(count: number): Promise<void> {
  for (let turn = 0; turn < 100 && host.requests.length < count; turn++) await Promise.resolve();
  expect(host.requests).toHaveLength(count);
}

const sent = () => host.requests.map((r) => `${r.method} ${pathOf(r)}`);

function alert(fields: Partial<Alert> & { id: string }): Alert {
  return { symbol: "AAPL", direction: "crossesAbove", price: 200, createdAt: 1, ...fields };
}

beforeEach(() => {
  host = installTestHost();
  held = new Map();
  host.answer = service;
});
afterEach(() => {
  stopAlertEngine();
  setHostForTests(null);
});

describe("merging the account's list", () => {
  const mine = alert({ id: "mine", side: "above", lastFiredAt: 5, syncedTo: ACCOUNT });
  const gone = alert({ id: "gone", syncedTo: ACCOUNT });
  const local = alert({ id: "local", symbol: "MSFT", lastFiredAt: 9 });
  const otherAccount = alert({ id: "other", syncedTo: "8" });
  const theirs = alert({ id: "theirs", symbol: "NVDA", direction: "moves", price: 3 });

  it.each<[string, Alert[], Alert[], string[], Alert[]]>([
    [
      "one the account holds keeps what the engine saw",
      [mine],
      [alert({ id: "mine" })],
      [],
      [mine],
    ],
    ["one confirmed before and gone from the account was removed elsewhere", [gone], [], [], []],
    [
      "ones the account never confirmed stay, to be sent again",
      [local, otherAccount],
      [],
      [],
      [local, otherAccount],
    ],
    [
      "one only the account holds is added after this machine's",
      [local],
      [theirs],
      [],
      [local, { ...theirs, syncedTo: ACCOUNT }],
    ],
    ["one removed here meanwhile is not brought back", [], [theirs], ["theirs"], []],
    [
      "one changed elsewhere takes the new target and forgets what was seen of the old",
      [mine],
      [alert({ id: "mine", price: 250 })],
      [],
      [alert({ id: "mine", price: 250, syncedTo: ACCOUNT })],
    ],
    [
      "a failed mark goes once the account holds the alert",
      [alert({ id: "x", syncFailedAt: 3 })],
      [alert({ id: "x" })],
      [],
      [alert({ id: "x", syncedTo: ACCOUNT })],
    ],
  ])("%s", (_, here, remote, removed, expected) => {
    expect(mergeAlerts(here, remote, ACCOUNT, new Set(removed))).toEqual(expected);
  });

  it("takes only usable records from the account, symbols in their one form", () => {
    const good = { id: "a", symbol: " brk.b ", direction: "below", price: 1.5, createdAt: 2 };
    expect(alertFromAccount(good)).toEqual({ ...good, symbol: "BRK.B" });
    for (const bad of [
      null,
      [],
      { ...good, id: "" },
      { ...good, symbol: "A,B" },
      { ...good, direction: 3 },
      { ...good, price: 0 },
      { ...good, price: "5" },
      { ...good, createdAt: null },
    ]) {
      expect(alertFromAccount(bad)).toBeUndefined();
    }
    expect(syncedRecord(alert({ id: "r", side: "below", syncedTo: ACCOUNT }))).toEqual({
      id: "r",
      symbol: "AAPL",
      direction: "crossesAbove",
      price: 200,
      createdAt: 1,
    });
  });
});

describe("syncing with the account", () => {
  it("signed out, sends nothing and tells no one", async () => {
    createAlert("AAPL", "above", 1);
    let told = 0;
    const stop = onAlertSync(() => told++);
    await syncAlerts();
    stop();
    expect(host.requests).toEqual([]);
    expect(told).toBe(0);
  });

  it("on sign-in sends this machine's alerts, then takes the account's: nothing is lost", async () => {
    createAlert("aapl", "crossesAbove", 300, 304);
    held.set("t1", { id: "t1", symbol: "NVDA", direction: "moves", price: 3, createdAt: 4 });
    signIn();
    await syncAlerts();
    const alerts = loadAlerts();
    expect(alerts.map((a) => [a.symbol, a.syncedTo])).toEqual([
      ["AAPL", ACCOUNT],
      ["NVDA", ACCOUNT],
    ]);
    expect(alerts[0].side).toBe("above");
    expect([...held.keys()]).toEqual(["t1", alerts[0].id]);
    expect(JSON.parse(host.requests[0].body ?? "")).toEqual(syncedRecord(alerts[0]));
    expect(host.requests[0].headers).toContainEqual(["authorization", "Bearer token-7"]);
    expect(alertSyncFailedAt()).toBeUndefined();

    host.requests.length = 0;
    await syncAlerts();
    expect(sent()).toEqual(["GET /api/alerts"]);
  });

  it("marks what a failure kept from the account and sends it again on the next sync", async () => {
    signIn();
    createAlert("AAPL", "above", 1);
    createAlert("MSFT", "below", 1);
    host.answer = () => new Error("offline");
    await syncAlerts();
    expect(sent()).toEqual(["POST /api/alerts"]);
    expect(loadAlerts().map((a) => a.syncFailedAt)).toEqual([
      expect.any(Number),
      expect.any(Number),
    ]);
    expect(alertSyncFailedAt()).toEqual(expect.any(Number));

    host.answer = service;
    host.requests.length = 0;
    await syncAlerts();
    expect(sent()).toEqual(["POST /api/alerts", "POST /api/alerts", "GET /api/alerts"]);
    expect(loadAlerts().map((a) => [a.syncedTo, a.syncFailedAt])).toEqual([
      [ACCOUNT, undefined],
      [ACCOUNT, undefined],
    ]);
    expect(alertSyncFailedAt()).toBeUndefined();
  });

  it("keeps a refused alert on this machine with the service's reason, asked again at sign-in", async () => {
    signIn();
    createAlert("AAPL", "above", 1);
    host.answer = (request) =>
      request.method === "POST"
        ? jsonReply(400, { error: "At most 500 alerts: remove one to add another" })
        : service(request);
    await syncAlerts();
    expect(loadAlerts()[0].syncRefused).toBe("At most 500 alerts: remove one to add another");
    expect(alertSyncFailedAt()).toBeUndefined();
    host.requests.length = 0;
    await syncAlerts();
    expect(sent()).toEqual(["GET /api/alerts"]);
    expect(loadAlerts()).toHaveLength(1);

    signOut();
    await syncAlerts();
    expect(loadAlerts()[0].syncRefused).toBeUndefined();
    host.answer = service;
    signIn();
    await syncAlerts();
    expect(loadAlerts()[0].syncedTo).toBe(ACCOUNT);
  });

  it("removes on the account what was removed here, even while its sending was under way", async () => {
    signIn();
    const [made] = createAlert("AAPL", "above", 1);
    let answerPost: () => void = () => undefined;
    host.answer = (request) =>
      request.method === "POST"
        ? new Promise((resolve) => {
            answerPost = () => resolve(service(request));
          })
        : service(request);
    const syncing = syncAlerts();
    await requestsSent(1);
    deleteAlert(made.id);
    answerPost();
    await syncing;
    expect(loadAlerts()).toEqual([]);
    expect(host.store.get("tarnvale:alerts-removed")).toBe(JSON.stringify([made.id]));

    await syncAlerts();
    expect(sent().slice(-2)).toEqual([`DELETE /api/alerts?id=${made.id}`, "GET /api/alerts"]);
    expect(held.size).toBe(0);
    expect(host.store.get("tarnvale:alerts-removed")).toBe("[]");
  });

  it("a removal that could not reach the account is sent again, and the alert stays away", async () => {
    signIn();
    createAlert("AAPL", "above", 1);
    await syncAlerts();
    const [synced] = loadAlerts();
    deleteAlert(synced.id);
    host.answer = (request) =>
      request.method === "DELETE" ? jsonReply(503, { error: "busy" }) : service(request);
    await syncAlerts();
    expect(sent().at(-1)).toBe(`DELETE /api/alerts?id=${synced.id}`);
    expect(loadAlerts()).toEqual([]);
    expect(alertSyncFailedAt()).toEqual(expect.any(Number));
    host.answer = service;
    await syncAlerts();
    expect(held.size).toBe(0);
    expect(loadAlerts()).toEqual([]);
  });

  it("does not take a list that answers after a sign-out", async () => {
    signIn();
    held.set("t1", { id: "t1", symbol: "NVDA", direction: "moves", price: 3, createdAt: 4 });
    let answerGet: () => void = () => undefined;
    host.answer = (request) =>
      new Promise((resolve) => {
        answerGet = () => resolve(service(request));
      });
    const syncing = syncAlerts();
    await requestsSent(1);
    signOut();
    answerGet();
    await syncing;
    expect(loadAlerts()).toEqual([]);
  });

  it("a call while a sync runs makes it run once more, for what changed meanwhile", async () => {
    signIn();
    let answerGet: () => void = () => undefined;
    host.answer = (request) =>
      request.method === "GET" && host.requests.length === 1
        ? new Promise((resolve) => {
            answerGet = () => resolve(service(request));
          })
        : service(request);
    const first = syncAlerts();
    await requestsSent(1);
    createAlert("AAPL", "above", 1);
    const second = syncAlerts();
    answerGet();
    await Promise.all([first, second]);
    expect(sent()).toEqual(["GET /api/alerts", "POST /api/alerts", "GET /api/alerts"]);
    expect(loadAlerts()[0].syncedTo).toBe(ACCOUNT);
  });

  it("checks an alert made on another machine at once, while the engine runs", async () => {
    signIn();
    held.set("t1", { id: "t1", symbol: "NVDA", direction: "above", price: 1, createdAt: 4 });
    host.answer = (request) =>
      pathOf(request).startsWith("/api/quote/batch")
        ? jsonReply(200, { quotes: [{ symbol: "NVDA", regularMarketPrice: 120 }] })
        : service(request);
    await syncAlerts();
    await new Promise((done) => setTimeout(done, 0));
    expect(host.notifications).toEqual([]);

    startAlertEngine();
    await vi.waitFor(() => expect(host.notifications).toHaveLength(1));
    held.set("t2", { id: "t2", symbol: "NVDA", direction: "above", price: 100, createdAt: 5 });
    await syncAlerts();
    await vi.waitFor(() => expect(host.notifications).toHaveLength(2));
    expect(host.notifications.map((n) => n.title)).toEqual(["NVDA above 1", "NVDA above 100"]);
  });
});
