import { MAX_SYMBOL_LENGTH, normaliseSymbol } from "../../core/symbol";

/**
 * Checks of a symbol the user types: the service's symbols are short, so a long text is a slip
 * (a paste of a sentence) that would only overflow its row; a symbol the service has no quote for
 * may be a typing slip too, or a listing the feed has not caught up with, so it is only warned of.
 */
export const SYMBOL_TOO_LONG = `A symbol has at most ${MAX_SYMBOL_LENGTH} characters.`;
// The service's own words for a text that cannot be a symbol.
export const SYMBOL_INVALID = "Enter a valid symbol";

/** Why a typed, non-empty text cannot be sent as a symbol, or undefined when it can. */
export function symbolRefusal(text: string): string | undefined {
  if (normaliseSymbol(text) !== undefined) return undefined;
  return text.trim().length > MAX_SYMBOL_LENGTH ? SYMBOL_TOO_LONG : SYMBOL_INVALID;
}

export function noQuoteWarning(symbol: string): string {
  return `No quote for ${symbol}: the service knows no such symbol. Add it anyway?`;
}

export const ADD_ANYWAY = "Add anyway";
