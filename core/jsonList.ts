// A JSON list read again after a few of its elements changed. The parse of a long list dominates a
// pass over it, and between two reads another writer usually changes a handful of elements: every
// element whose text the last read also had is taken over as it was (compared in place, or found
// by its text once elements moved), and only the others are parsed. The result is always what
// JSON.parse makes of the whole text.

/** Where each element's text starts and ends in the list's text. */
export interface Spans {
  readonly starts: readonly number[];
  readonly ends: readonly number[];
}

/** A JSON list's text and its elements, each as JSON.parse makes it. */
export interface ParsedList {
  readonly text: string;
  readonly values: readonly unknown[];
  /** Absent when the text was read whole, as a text this reader does not take apart. */
  readonly spans: Spans | null;
}

interface KnownList extends ParsedList {
  readonly spans: Spans;
}

const TAB = 0x09;
const LINE_FEED = 0x0a;
const RETURN = 0x0d;
const SPACE = 0x20;
const QUOTE = 0x22;
const COMMA = 0x2c;
const BACKSLASH = 0x5c;
const OPEN_BRACKET = 0x5b;
const CLOSE_BRACKET = 0x5d;
const OPEN_BRACE = 0x7b;
const CLOSE_BRACE = 0x7d;

function isSpace(code: number): boolean {
  return code === SPACE || code === LINE_FEED || code === RETURN || code === TAB;
}

function skipSpace(text: string, at: number): number {
  while (isSpace(text.charCodeAt(at))) at++;
  return at;
}

/** Just past the string whose opening quote is at `open`, or -1 when it is not closed. */
function stringEnd(text: string, open: number): number {
  for (let from = open + 1; ;) {
    const quote = text.indexOf('"', from);
    if (quote < 0) return -1;
    let slashes = 0;
    while (text.charCodeAt(quote - 1 - slashes) === BACKSLASH) slashes++;
    if (slashes % 2 === 0) return quote + 1;
    from = quote + 1;
  }
}

// An object that holds no other object, as an alert record is, ends at its first closing brace
// outside a string: found by this pattern several times faster than by walking its characters.
// Each step takes one character or one whole string, so a text it does not fit fails without
// backtracking through ways to split it.
const FLAT_OBJECT = /\{(?:[^{}"]|"[^"\\]*(?:\\[\s\S][^"\\]*)*")*\}/y;

/**
 * Just past the JSON value that starts at `at`, as far as its brackets and quotes tell, or -1.
 * The parse of that slice decides whether it is a value at all.
 */
function valueEnd(text: string, at: number): number {
  const first = text.charCodeAt(at);
  if (first === QUOTE) return stringEnd(text, at);
  if (first === OPEN_BRACE) {
    FLAT_OBJECT.lastIndex = at;
    try {
      if (FLAT_OBJECT.test(text)) return FLAT_OBJECT.lastIndex;
    } catch {
      // An object of millions of characters outruns the pattern's stack; it is walked instead.
    }
  }
  if (first !== OPEN_BRACE && first !== OPEN_BRACKET) {
    let end = at;
    while (end < text.length) {
      const code = text.charCodeAt(end);
      if (code === COMMA || code === CLOSE_BRACKET || isSpace(code)) break;
      end++;
    }
    return end > at ? end : -1;
  }
  let depth = 0;
  for (let i = at; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code === QUOTE) {
      const end = stringEnd(text, i);
      if (end < 0) return -1;
      i = end - 1;
    } else if (code === OPEN_BRACE || code === OPEN_BRACKET) {
      depth++;
    } else if ((code === CLOSE_BRACE || code === CLOSE_BRACKET) && --depth === 0) {
      return i + 1;
    }
  }
  return -1;
}

/**
 * How many of `known`'s elements from `from` on `text` holds from `at` on, as `known` holds
 * them with what lies between them. Compared in runs that double while they match and halve once
 * one does not, so that a long unchanged stretch costs a few comparisons of its text. What
 * follows the last of them is the walk's to check: where the new text makes a number longer, it
 * is no list the walk takes, and the text is read whole.
 */
function sameElements(known: KnownList, from: number, text: string, at: number): number {
  const { starts, ends } = known.spans;
  const left = known.values.length - from;
  if (left <= 0) return 0;
  const shift = at - starts[from];
  let count = 0;
  let size = 1;
  let growing = true;
  while (size > 0 && count < left) {
    const take = Math.min(size, left - count);
    const begin = count === 0 ? starts[from] : ends[from + count - 1];
    const end = ends[from + count + take - 1];
    // Equality of two slices compares their memory at once, where startsWith goes code by code.
    if (text.slice(begin + shift, end + shift) === known.text.slice(begin, end)) {
      count += take;
      size = growing ? size * 2 : size >> 1;
    } else {
      growing = false;
      size = take >> 1;
    }
  }
  return count;
}

function hasSpans(list: ParsedList | null): list is KnownList {
  return list !== null && list.spans !== null;
}

function textIndex(known: KnownList): Map<string, number> {
  const { starts, ends } = known.spans;
  const index = new Map<string, number>();
  for (let i = known.values.length - 1; i >= 0; i--) {
    index.set(known.text.slice(starts[i], ends[i]), i);
  }
  return index;
}

/**
 * Walks the elements of the list that `text` holds: `element` is called at the start of each in
 * turn and answers where it ends (or where the last of several it took at once ends), or -1 to
 * stop. Answers whether the walk came to the end of a list laid out as JSON lays one out.
 */
function walkList(text: string, element: (at: number) => number): boolean {
  let at = skipSpace(text, 0);
  if (text.charCodeAt(at) !== OPEN_BRACKET) return false;
  at = skipSpace(text, at + 1);
  if (text.charCodeAt(at) !== CLOSE_BRACKET) {
    for (;;) {
      const end = element(at);
      if (end < 0) return false;
      at = skipSpace(text, end);
      if (text.charCodeAt(at) !== COMMA) break;
      at = skipSpace(text, at + 1);
    }
    if (text.charCodeAt(at) !== CLOSE_BRACKET) return false;
  }
  return skipSpace(text, at + 1) === text.length;
}

/** Where the elements of the list that `text` holds lie, or null when it cannot be told. */
function spansOf(text: string): Spans | null {
  const starts: number[] = [];
  const ends: number[] = [];
  const walked = walkList(text, (at) => {
    const end = valueEnd(text, at);
    if (end >= 0) {
      starts.push(at);
      ends.push(end);
    }
    return end;
  });
  return walked ? { starts, ends } : null;
}

/** The list taken apart element by element against `known`, or null when it cannot be. */
function readElements(text: string, known: KnownList): ParsedList | null {
  const values: unknown[] = [];
  const starts: number[] = [];
  const ends: number[] = [];
  // The element of `known` expected next, and how many elements in a row were not where expected.
  let next = 0;
  let misses = 0;
  let byText: Map<string, number> | null = null;
  const walked = walkList(text, (at) => {
    let taken = sameElements(known, next, text, at);
    // The expected element was removed, or the one before it was replaced.
    if (taken === 0) {
      taken = sameElements(known, next + 1, text, at);
      if (taken > 0) next++;
    }
    if (taken > 0) {
      const shift = at - known.spans.starts[next];
      for (let k = next; k < next + taken; k++) {
        values.push(known.values[k]);
        starts.push(known.spans.starts[k] + shift);
        ends.push(known.spans.ends[k] + shift);
      }
      next += taken;
      misses = 0;
      return ends[ends.length - 1];
    }
    const end = valueEnd(text, at);
    if (end < 0) return -1;
    const slice = text.slice(at, end);
    // Elements moved about or removed together: found by their texts, once that is worth it.
    let found: number | undefined;
    if (misses > 0) {
      byText ??= textIndex(known);
      found = byText.get(slice);
    }
    if (found === undefined) {
      try {
        values.push(JSON.parse(slice));
      } catch {
        return -1;
      }
    } else {
      values.push(known.values[found]);
      next = found + 1;
    }
    starts.push(at);
    ends.push(end);
    misses++;
    return end;
  });
  return walked ? { text, values, spans: { starts, ends } } : null;
}

/**
 * The JSON list that `text` holds, or null when it holds none; the elements of `previous` (an
 * earlier read) whose texts are unchanged are taken over, the same values, without a parse.
 */
export function parseList(text: string, previous: ParsedList | null): ParsedList | null {
  if (hasSpans(previous)) {
    const read = readElements(text, previous);
    if (read !== null) return read;
  }
  // With nothing to compare with, one parse of the whole text is the cheapest; and what the
  // reader refuses, JSON.parse decides: its verdict on a malformed text, and any list laid out
  // in a way the reader does not take apart (whose elements' places are then not known).
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(value)) return null;
  const spans = spansOf(text);
  return { text, values: value, spans: spans?.starts.length === value.length ? spans : null };
}

/** `values` written as JSON.stringify writes a list of them. */
export function writeList(values: readonly unknown[]): ParsedList {
  const starts: number[] = [];
  const ends: number[] = [];
  const pieces: string[] = [];
  let at = 1;
  for (const value of values) {
    // A list writes what JSON cannot hold as null.
    const piece = JSON.stringify(value) ?? "null";
    if (pieces.length > 0) at++;
    pieces.push(piece);
    starts.push(at);
    at += piece.length;
    ends.push(at);
  }
  return { text: `[${pieces.join(",")}]`, values, spans: { starts, ends } };
}

/**
 * `list`, whose elements lie at `spans`, with the elements at the indexes of `replaced` (in
 * increasing order) written as the texts given, and `values` (as many as the list has) as its
 * elements; the rest of the text is as it was.
 */
export function replaceElements(
  list: ParsedList,
  spans: Spans,
  values: readonly unknown[],
  replaced: readonly { index: number; text: string }[],
): ParsedList {
  const { starts, ends } = spans;
  const newStarts: number[] = [];
  const newEnds: number[] = [];
  // Joined by concatenation, which the engine keeps as a rope of its pieces until its characters
  // are read: a write to a long list copies none of it, and a store that keeps the text as given
  // never needs it in one piece.
  let text = "";
  let copied = 0;
  let shift = 0;
  let r = 0;
  for (let i = 0; i < values.length; i++) {
    newStarts.push(starts[i] + shift);
    if (r < replaced.length && replaced[r].index === i) {
      const piece = replaced[r++].text;
      text += list.text.slice(copied, starts[i]) + piece;
      copied = ends[i];
      shift += piece.length - (ends[i] - starts[i]);
    }
    newEnds.push(ends[i] + shift);
  }
  text += list.text.slice(copied);
  return { text, values, spans: { starts: newStarts, ends: newEnds } };
}
