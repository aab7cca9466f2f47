/**
 * The one form a ticker symbol takes in the client, the rule the service keeps for both of its
 * markets: ASCII whitespace around it trimmed and ASCII letters upper-cased, then 1 to 32
 * printable ASCII characters without a comma. Tickers are ASCII, and a comma separates the
 * symbols of a batch, so a text outside that is no symbol rather than one to send.
 */
export const MAX_SYMBOL_LENGTH = 32;

const ASCII_SPACE_AROUND = /^[\t\n\v\f\r ]+|[\t\n\v\f\r ]+$/g;
const SYMBOL_CHARACTERS = /^[\x21-\x2b\x2d-\x7e]+$/;

export function normaliseSymbol(text: string): string | undefined {
  const trimmed = text.replace(ASCII_SPACE_AROUND, "");
  if (trimmed.length === 0 || trimmed.length > MAX_SYMBOL_LENGTH) return undefined;
  if (!SYMBOL_CHARACTERS.test(trimmed)) return undefined;
  return trimmed.replace(/[a-z]+/g, (letters) => letters.toUpperCase());
}

/**
 * What a symbol is looked up by: its normal form, or the text as it stands when it has none, so
 * that it matches no symbol the service answers for.
 */
export function symbolKey(text: string): string {
  return normaliseSymbol(text) ?? text;
}
