import { describe, expect, it } from "vitest";
import { type ParsedList, parseList, replaceElements, writeList } from "./jsonList";

/** Fails unless `list` is what JSON.parse makes of its text, each element's text at its place. */
function expectWhole(list: ParsedList | null, text: string): asserts list is ParsedList {
  expect(list?.text).toBe(text);
  if (list === null) return;
  expect(list.values).toEqual(JSON.parse(text));
  const { starts, ends } = list.spans ?? { starts: [], ends: [] };
  expect(starts.length === list.values.length && ends.length === starts.length).toBe(true);
  const texts = starts.map((start, i) => text.slice(start, ends[i]));
  expect(texts.map((element) => JSON.parse(element) as unknown)).toEqual(list.values);
  expect(texts.filter((element) => element.trim() !== element)).toEqual([]);
  // Between the elements' texts lie only the brackets, the commas and white space.
  const cuts = [0, ...starts.flatMap((start, i) => [start, ends[i]]), text.length];
  const between = cuts.flatMap((cut, i) =>
    i % 2 === 0 ? [text.slice(cut, cuts[i + 1]).trim()] : [],
  );
  const separators = starts.length === 0 ? ["[]"] : ["[", ...starts.slice(1).map(() => ","), "]"];
  expect(between).toEqual(separators);
}

const record = (id: string, extra: Record<string, unknown> = {}) => ({
  symbol: "AAPL",
  direction: "above",
  price: 100,
  id,
  ...extra,
});
const a = record("a");
const b = record("b", { note: 'brackets }],[{ and "quotes", \\ and \\" inside' });
const c = record("c", { nested: { list: [1, [2, { x: "]" }]], empty: {} } });
const d = record("d", { odd: "\u2028 é 😀 \n" });
const base = JSON.stringify([a, b, c, d]);
const list = (...values: unknown[]) => JSON.stringify(values);

describe("parseList", () => {
  // Each edit read after the base list: the list as JSON.parse makes it, and which of its
  // elements had to be parsed anew rather than taken over from the earlier read. The first element
  // out of its place is parsed; the ones after it that moved are found by their texts.
  it.each([
    ["the same text", base, []],
    ["a changed figure", list(a, { ...b, price: 101 }, c, d), [1]],
    [
      "a change inside a string with brackets and quotes",
      list(a, { ...b, note: '"]},' }, c, d),
      [1],
    ],
    ["a change inside a nested list", list(a, b, { ...c, nested: [1, [3]] }, d), [2]],
    ["one added first", list(record("new"), a, b, c, d), [0]],
    ["one added in the middle", list(a, b, record("new"), c, d), [2]],
    ["one added last", list(a, b, c, d, record("new")), [4]],
    ["the first removed", list(b, c, d), []],
    ["two in the middle removed", list(a, d), [1]],
    ["the last removed", list(a, b, c), []],
    ["all removed", "[]", []],
    ["two swapped", list(a, c, b, d), [2]],
    ["reversed", list(d, c, b, a), [0]],
    ["one repeated", list(a, a, b, c, d, a), [1, 5]],
    ["every record changed", list(...[a, b, c, d].map((r) => ({ ...r, price: 1 }))), [0, 1, 2, 3]],
    [
      "laid out with white space",
      `\n[ ${[a, b, c, d].map((r) => JSON.stringify(r)).join(" ,\n")} ]\t`,
      [],
    ],
    [
      "plain values beside the records",
      list(1, "a,]", a, null, true, [], b, -2.5e3, c, d),
      [0, 1, 3, 4, 5, 7],
    ],
  ])("reads %s", (_, text, parsed) => {
    const before = parseList(base, null);
    const after = parseList(text, before);
    expectWhole(after, text);
    const fresh = after.values.flatMap((value, i) => (before?.values.includes(value) ? [] : [i]));
    expect(fresh).toEqual(parsed);
  });

  it.each([
    ["a number made longer", "[1,2]", "[1,23]"],
    ["a number made shorter", "[12,3]", "[1,3]"],
    ["a literal after a number", "[1,2]", "[1,2,true]"],
    ["a string that now ends later", '["a","b"]', '["a\\"","b"]'],
    ["a list in place of a scalar", "[1,2]", "[[1],2]"],
  ])("reads a scalar's edit whole: %s", (_, before, after) => {
    const read = parseList(after, parseList(before, null));
    expectWhole(read, after);
    expect(read.values).toEqual(JSON.parse(after));
  });

  it.each([
    ["a text that is not JSON", "[{"],
    ["a list cut short", base.slice(0, -1)],
    ["a record cut short", base.slice(0, base.indexOf("},") + 1) + ',{"symbol":"A"'],
    ["a missing comma", base.replace("},{", "}{")],
    ["a comma too many", base.replace("},{", "},,{")],
    ["a trailing comma", `${base.slice(0, -1)},]`],
    ["a leading comma", `[,${base.slice(1)}`],
    ["text after the list", `${base}x`],
    ["a second list", `${base}[]`],
    ["an unclosed string", base.replace('"AAPL"', '"AAPL')],
    ["a bad escape", base.replace("AAPL", "AA\\PL")],
    ["a record's brackets crossed", base.replace('"empty":{}', '"empty":{]')],
    ["nothing", ""],
    ["an object", JSON.stringify(a)],
    ["the JSON null", "null"],
  ])("answers null for %s, whatever it was read after", (_, text) => {
    expect(parseList(text, null)).toBeNull();
    expect(parseList(text, parseList(base, null))).toBeNull();
  });

  it("reads a record too long for its end to be found by pattern", () => {
    const long = `[${JSON.stringify(a)},{"symbol":"B",${" ".repeat(20_000_000)}"id":"b"}]`;
    expectWhole(parseList(long, null), long);
  });

  it("agrees with JSON.parse over a long run of edits, each read after the last", () => {
    // A fixed sequence of pseudo-random edits: changes, additions, removals, moves and layouts,
    // with strings that hold every character the reader has to step over.
    let seed = 7;
    const random = (below: number) => {
      // mulberry32
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return Math.floor((((t ^ (t >>> 14)) >>> 0) / 2 ** 32) * below);
    };
    const pieces = ['"', "\\", "}", "]", "[", "{", ",", ":", " ", "\u2028", "é", "😀", "a", "1"];
    const word = () =>
      Array.from({ length: random(6) }, () => pieces[random(pieces.length)]).join("");
    const element = (i: number): unknown => {
      switch (random(5)) {
        case 0:
          return random(3) === 0 ? null : random(1000) / 8;
        case 1:
          return word();
        case 2:
          return [word(), random(9), { k: word() }];
        default:
          return record(`r${i}`, { note: word(), n: random(50) });
      }
    };
    let values = Array.from({ length: 30 }, (_, i) => element(i));
    let read: ParsedList | null = null;
    for (let step = 0; step < 400; step++) {
      const at = random(values.length + 1);
      switch (random(4)) {
        case 0:
          values.splice(at, 0, element(step));
          break;
        case 1:
          values.splice(at, 1 + random(3));
          break;
        case 2:
          values.splice(at, 1, element(step));
          break;
        default:
          values = [...values.slice(at), ...values.slice(0, at)];
      }
      const text = random(5) === 0 ? JSON.stringify(values, null, 1) : JSON.stringify(values);
      read = parseList(text, read);
      expectWhole(read, text);
    }
  });
});

describe("writeList and replaceElements", () => {
  it("writes a list as JSON.stringify does, with each element's place", () => {
    const values = [a, null, "x", [1, { y: b }], undefined, 2];
    const written = writeList(values);
    expect(written.text).toBe(JSON.stringify(values));
    expectWhole({ ...written, values: JSON.parse(written.text) as unknown[] }, written.text);
  });

  it("puts each replaced element's text in its place and keeps the rest of the text", () => {
    const text = `[ ${JSON.stringify(a)},7 ,${JSON.stringify(b)},\n${JSON.stringify(c)} ]`;
    const read = parseList(text, null);
    expectWhole(read, text);
    const values = [{ ...a, price: 1 }, 7, b, "long replacement"];
    const replaced = replaceElements(read, read.spans ?? { starts: [], ends: [] }, values, [
      { index: 0, text: JSON.stringify(values[0]) },
      { index: 3, text: '"long replacement"' },
    ]);
    expect(replaced.text).toBe(
      `[ ${JSON.stringify(values[0])},7 ,${JSON.stringify(b)},\n"long replacement" ]`,
    );
    expectWhole(replaced, replaced.text);
    // The next read of a text the replaced one was made into takes its elements over.
    const edited = replaced.text.replace("7", "8");
    const next = parseList(edited, replaced);
    expectWhole(next, edited);
    expect(next.values.filter((value, i) => value === replaced.values[i])).toHaveLength(3);
  });
});
