import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setHostForTests } from "./host";
import { type TestHost, installTestHost, jsonReply, pathOf } from "./testHost";
import { DEFAULT_WATCHLIST } from "./watchlist";
import {
  acceptImportOffer,
  addToList,
  answerImportOffer,
  createList,
  deleteList,
  importOffer,
  lastUsedList,
  loadLists,
  loadLocalLists,
  movedBefore,
  moveInList,
  rememberList,
  removeFromList,
  renameList,
  stepTarget,
} from "./watchlists";

let host: TestHost;
beforeEach(() => {
  host = installTestHost();
});
afterEach(() => setHostForTests(null));

const firstListText = () => host.store.get("tarnvale:watchlist");

describe("local lists", () => {
  it("read the one list of earlier versions as My watchlist, the default five while none is stored", () => {
    expect(loadLocalLists()).toEqual([
      { id: "local-0", name: "My watchlist", symbols: [...DEFAULT_WATCHLIST] },
    ]);
    host.store.set("tarnvale:watchlist", '["KO","IBM"]');
    expect(loadLocalLists()[0].symbols).toEqual(["KO", "IBM"]);
    expect(host.store.has("tarnvale:watchlists")).toBe(false);
  });

  it("are made, renamed and deleted, the first list's symbols staying where they were", async () => {
    host.store.set("tarnvale:watchlist", '["KO"]');
    const { lists, id } = await createList(false, "  Tech ");
    expect(lists.map((l) => l.name)).toEqual(["My watchlist", "Tech"]);
    await addToList(false, id, " nvda ");
    await addToList(false, "local-0", "ibm");
    expect(JSON.parse(firstListText()!)).toEqual(["KO", "IBM"]);
    const renamed = await renameList(false, id, "Chips");
    expect(renamed.map((l) => [l.name, l.symbols])).toEqual([
      ["My watchlist", ["KO", "IBM"]],
      ["Chips", ["NVDA"]],
    ]);
    // Deleting the first list makes the next one first: its symbols move to the first list's key.
    const left = await deleteList(false, "local-0");
    expect(left).toEqual([{ id, name: "Chips", symbols: ["NVDA"] }]);
    expect(JSON.parse(firstListText()!)).toEqual(["NVDA"]);
    expect(loadLocalLists()).toEqual(left);
    await expect(deleteList(false, id)).rejects.toThrow("Keep at least one list");
  });

  it.each([
    ["an empty name", "   ", "Enter a name for the list"],
    ["a name of 61 characters", "x".repeat(61), "A list name must be at most 60 characters"],
    ["a taken name in another case", "MY WATCHLIST", 'A list named "MY WATCHLIST" exists already'],
  ])("refuse %s and keep what they hold", async (_, name, message) => {
    await expect(createList(false, name)).rejects.toThrow(message);
    expect(loadLocalLists().map((l) => l.name)).toEqual(["My watchlist"]);
  });

  it.each([
    ["a space inside", "BRK B"],
    ["a comma", "A,B"],
    ["33 characters", "X".repeat(33)],
    ["a letter outside ASCII that upper-cases to one inside", "ı"],
    ["only spaces", "  "],
  ])("refuse a symbol with %s and leave the list as it was", async (_, symbol) => {
    await expect(addToList(false, "local-0", symbol)).rejects.toThrow("Enter a valid symbol");
    expect(loadLocalLists()[0].symbols).toEqual([...DEFAULT_WATCHLIST]);
  });

  it("pass a refused store write on and keep what was stored", async () => {
    host.store.set("tarnvale:watchlist", '["KO"]');
    host.failStoreWrites = true;
    await expect(addToList(false, "local-0", "IBM")).rejects.toThrow();
    await expect(createList(false, "Tech")).rejects.toThrow();
    host.failStoreWrites = false;
    expect(loadLocalLists()).toEqual([{ id: "local-0", name: "My watchlist", symbols: ["KO"] }]);
  });

  it("read stored symbols in their normal form, a text that is none as it stands to be removed", async () => {
    host.store.set("tarnvale:watchlist", '[" ko ","ibm","KO","not one"]');
    expect(loadLocalLists()[0].symbols).toEqual(["KO", "IBM", "not one"]);
    await addToList(false, "local-0", "\tbrk.b ");
    expect((await removeFromList(false, "local-0", "not one"))[0].symbols).toEqual([
      "KO",
      "IBM",
      "BRK.B",
    ]);
  });

  it("take a name of 60 characters, refuse a 51st list, a symbol listed and a 501st symbol", async () => {
    await createList(false, "é".repeat(60));
    for (let i = 3; i <= 50; ++i) await createList(false, `L${i}`);
    await expect(createList(false, "one more")).rejects.toThrow(
      "At most 50 lists: delete one to make another",
    );
    await expect(addToList(false, "local-0", "aapl")).rejects.toThrow(
      "AAPL is already in My watchlist",
    );
    host.store.set(
      "tarnvale:watchlist",
      JSON.stringify(Array.from({ length: 500 }, (_, i) => `S${i}`)),
    );
    await expect(addToList(false, "local-0", "MORE")).rejects.toThrow(
      "A list holds at most 500 symbols",
    );
    expect(loadLocalLists()).toHaveLength(50);
    expect(loadLocalLists()[0].symbols).toHaveLength(500);
  });

  it("move one symbol at a time and keep the order", async () => {
    expect((await moveInList(false, "local-0", "TSLA", "AAPL"))[0].symbols).toEqual([
      "TSLA",
      "AAPL",
      "MSFT",
      "NVDA",
      "GOOGL",
    ]);
    expect((await moveInList(false, "local-0", "TSLA"))[0].symbols).toEqual([...DEFAULT_WATCHLIST]);
    expect((await removeFromList(false, "local-0", "msft"))[0].symbols).toEqual([
      "AAPL",
      "NVDA",
      "GOOGL",
      "TSLA",
    ]);
  });
});

describe("order helpers", () => {
  it.each([
    [["A", "B", "C"], "C", "A", ["C", "A", "B"]],
    [["A", "B", "C"], "A", undefined, ["B", "C", "A"]],
    [["A", "B", "C"], "A", "GONE", ["B", "C", "A"]],
    [["A", "B", "C"], "X", "A", ["A", "B", "C"]],
  ])("%j: %s before %s", (symbols, symbol, before, expected) => {
    expect(movedBefore(symbols, symbol, before)).toEqual(expected);
  });

  it.each([
    ["B", -1, { before: "A" }],
    ["A", -1, undefined],
    ["B", 1, { before: undefined }],
    ["A", 1, { before: "C" }],
    ["C", 1, undefined],
  ] as const)("steps %s by %d", (symbol, step, expected) => {
    expect(stepTarget(["A", "B", "C"], symbol, step)).toEqual(expected);
  });
});

describe("synced lists", () => {
  const account = [
    { id: 7, name: "My watchlist", items: [{ symbol: "AAPL" }] },
    { id: 9, name: "Tech", items: [{ symbol: "NVDA" }, { symbol: "AMD" }] },
  ];

  it("send one change per symbol and read the lists again", async () => {
    host.answer = (request) =>
      pathOf(request) === "/api/watchlists" && request.method === "GET"
        ? jsonReply(200, { lists: account })
        : jsonReply(200, {});
    const lists = await moveInList(true, "9", "AMD", "NVDA");
    expect(lists[1]).toEqual({ id: "9", name: "Tech", symbols: ["NVDA", "AMD"] });
    await addToList(true, "9", " intc ");
    await removeFromList(true, "9", "^GSPC");
    expect(host.requests.map((r) => [r.method, pathOf(r), r.body ?? null])).toEqual([
      ["POST", "/api/watchlists/9/order", '{"symbol":"AMD","before":"NVDA"}'],
      ["GET", "/api/watchlists", null],
      ["POST", "/api/watchlists/9/items", '{"symbol":"INTC"}'],
      ["GET", "/api/watchlists", null],
      ["DELETE", "/api/watchlists/9/items?symbol=%5EGSPC", null],
      ["GET", "/api/watchlists", null],
    ]);
  });

  it("pass the service's refusal on with its message", async () => {
    host.answer = () => jsonReply(400, { error: 'A list named "Tech" exists already' });
    await expect(createList(true, "tech")).rejects.toThrow(
      '400 Bad Request \u2014 A list named "Tech" exists already',
    );
  });

  it("offer the local symbols the account's first list lacks, once per account", async () => {
    host.store.set("tarnvale:watchlist", '["AAPL","KO"]');
    const { id } = await createList(false, "More");
    await addToList(false, id, "ibm");
    await addToList(false, id, "ko");
    const lists = await (async () => {
      host.answer = () => jsonReply(200, { lists: account });
      return loadLists(true);
    })();
    expect(importOffer("ann@example.com", lists)).toEqual(["KO", "IBM"]);
    answerImportOffer("ann@example.com", ["KO", "IBM"]);
    expect(importOffer("ann@example.com", lists)).toEqual([]);
    expect(importOffer("bob@example.com", lists)).toEqual(["KO", "IBM"]);

    const added: string[] = [];
    host.answer = (request) => {
      if (request.method === "POST") {
        const { symbol } = JSON.parse(request.body ?? "{}") as { symbol: string };
        added.push(symbol);
        if (symbol === "KO") return jsonReply(400, { error: "KO is already in My watchlist" });
      }
      return jsonReply(200, { lists: account });
    };
    await acceptImportOffer(lists, ["KO", "IBM"]);
    expect(added).toEqual(["KO", "IBM"]);
    expect(loadLocalLists().map((l) => l.symbols)).toEqual([
      ["AAPL", "KO"],
      ["IBM", "KO"],
    ]);
  });

  it("remember the list last used in each mode", async () => {
    const local = loadLocalLists();
    expect(lastUsedList(false, local)?.id).toBe("local-0");
    const { lists, id } = await createList(false, "Tech");
    rememberList(false, id);
    rememberList(true, "9");
    expect(lastUsedList(false, lists)?.id).toBe(id);
    host.answer = () => jsonReply(200, { lists: account });
    expect(lastUsedList(true, await loadLists(true))?.name).toBe("Tech");
    expect(lastUsedList(true, [])).toBeUndefined();
  });
});
