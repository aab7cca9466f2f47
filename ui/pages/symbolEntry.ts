/**
 * Checks of a symbol the user types: the service's symbols are short, so a long text is a slip
 * (a paste of a sentence) that would only overflow its row; a symbol the service has no quote for
 * may be a typing slip too, or a listing the feed has not caught up with, so it is only warned of.
 */
export const MAX_SYMBOL_LENGTH = 32;
export const SYMBOL_TOO_LONG = `A symbol has at most ${MAX_SYMBOL_LENGTH} characters.`;

export function symbolTooLong(symbol: string): boolean {
  return [...symbol].length > MAX_SYMBOL_LENGTH;
}

export function noQuoteWarning(symbol: string): string {
  return `No quote for ${symbol}: the service knows no such symbol. Add it anyway?`;
}

export const ADD_ANYWAY = "Add anyway";
