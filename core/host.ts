// The only module that knows where the interface runs: inside the native window it talks to the
// host through the bridge relay, in a plain browser it uses fetch, localStorage and recorded lists.

import { isRecord } from "./records";

export type HeaderList = [string, string][];

export interface HttpRequest {
  method: string;
  url: string;
  headers: HeaderList;
  body: Uint8Array<ArrayBuffer> | null;
}

export interface HttpReply {
  status: number;
  statusText: string;
  url: string;
  headers: HeaderList;
  body: Uint8Array | null;
}

export interface NotificationRequest {
  title?: string;
  body?: string;
  icon?: string;
  sound?: string;
  /** The instrument it is about: the native notification then offers "Open", its quote page. */
  symbol?: string;
}

/** One change to a stored text: at `at` (in UTF-16 code units), `removed` gives way to `inserted`. */
export interface TextEdit {
  at: number;
  removed: string;
  inserted: string;
}

export interface Host {
  sendHttpRequest(request: HttpRequest): Promise<HttpReply>;
  storeGetItem(key: string): string | null;
  storeSetItem(key: string, value: string): void;
  /**
   * Stores `value`, which `edits` (in order, apart) make of the text stored under `key` now, for
   * a store that can take only the changes of a long text. Absent where the store takes a value
   * only whole.
   */
  storeEditItem?(key: string, value: string, edits: readonly TextEdit[]): void;
  storeRemoveItem(key: string): void;
  isNotificationPermissionGranted(): Promise<boolean>;
  requestNotificationPermission(): Promise<string>;
  showNotification(notification: NotificationRequest): Promise<void>;
  openUrl(url: string): Promise<void>;
}

/** A failed host call: the host answers with a bare failure text. */
export class HostCallError extends Error {
  override name = "HostCallError";
}

// localStorage's usual budget, counted the same way: UTF-16 code units of keys plus values.
export const STORE_QUOTA_UNITS = 5 * 1024 * 1024;

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

interface HostSeed {
  store?: Record<string, unknown>;
}

declare global {
  interface Window {
    __TARNVALE_HOST__?: HostSeed;
    __TARNVALE_NOTIFICATIONS__?: NotificationRequest[];
    __TARNVALE_OPENED__?: string[];
  }
}

function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

// Bodies cross the bridge as their own text when they are UTF-8, so that neither side encodes the
// usual JSON; other bytes as base64. The byte-order mark is kept: a body arrives exactly as sent.
type BodyEncoding = "text" | "base64";
const utf8Decoder = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
const utf8Encoder = new TextEncoder();

function encodeBody(bytes: Uint8Array): { body: string; bodyEncoding: BodyEncoding } {
  try {
    return { body: utf8Decoder.decode(bytes), bodyEncoding: "text" };
  } catch {
    return { body: bytesToBase64(bytes), bodyEncoding: "base64" };
  }
}

function decodeBody(body: string, encoding: unknown): Uint8Array {
  if (encoding === "text") return utf8Encoder.encode(body);
  if (encoding === "base64") return base64ToBytes(body);
  throw new HostCallError("malformed http.send reply");
}

function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function isHeaderList(value: unknown): value is HeaderList {
  return (
    Array.isArray(value) &&
    value.every(
      (pair) =>
        Array.isArray(pair) &&
        pair.length === 2 &&
        typeof pair[0] === "string" &&
        typeof pair[1] === "string",
    )
  );
}

function toHttpReply(value: unknown): HttpReply {
  if (
    !isRecord(value) ||
    typeof value.status !== "number" ||
    typeof value.statusText !== "string" ||
    typeof value.url !== "string" ||
    !isHeaderList(value.headers) ||
    (value.body !== null && typeof value.body !== "string")
  ) {
    throw new HostCallError("malformed http.send reply");
  }
  return {
    status: value.status,
    statusText: value.statusText,
    url: value.url,
    headers: value.headers,
    body: value.body === null ? null : decodeBody(value.body, value.bodyEncoding),
  };
}

function storeUnits(entries: Map<string, string>): number {
  let units = 0;
  for (const [key, value] of entries) units += key.length + value.length;
  return units;
}

/** Talks to the native host through the relay in the "tarnvale-bridge" script world. */
export function createNativeHost(win: Window, seed: HostSeed): Host {
  const doc = win.document;
  const pending = new Map<number, { resolve(value: unknown): void; reject(error: Error): void }>();
  let nextId = 1;

  doc.addEventListener("tarnvale:reply", (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== "string") return;
    let reply: unknown;
    try {
      reply = JSON.parse(detail);
    } catch {
      return;
    }
    if (!isRecord(reply) || typeof reply.id !== "number") return;
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok === true) waiter.resolve(reply.value);
    else waiter.reject(new HostCallError(typeof reply.error === "string" ? reply.error : ""));
  });

  function call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      doc.dispatchEvent(
        new CustomEvent("tarnvale:call", { detail: JSON.stringify({ id, cmd, args }) }),
      );
    });
  }

  // Nobody waits for store writes; a refused one must not surface as an unhandled rejection.
  function post(cmd: string, args: Record<string, unknown>): void {
    call(cmd, args).catch(() => undefined);
  }

  const entries = new Map<string, string>();
  if (isRecord(seed.store)) {
    for (const [key, value] of Object.entries(seed.store)) {
      if (typeof value === "string") entries.set(key, value);
    }
  }
  let units = storeUnits(entries);

  // Takes a value into the page's copy within the quota, as localStorage would.
  function keep(key: string, value: string): void {
    const old = entries.get(key);
    const freed = old === undefined ? 0 : key.length + old.length;
    const next = units - freed + key.length + value.length;
    if (next > STORE_QUOTA_UNITS) {
      throw new DOMException(
        `Setting the value of '${key}' exceeded the quota.`,
        "QuotaExceededError",
      );
    }
    entries.set(key, value);
    units = next;
  }

  return {
    async sendHttpRequest(request) {
      const value = await call("http.send", {
        method: request.method,
        url: new URL(request.url, win.location.href).href,
        headers: request.headers,
        ...(request.body === null ? { body: null } : encodeBody(request.body)),
      });
      return toHttpReply(value);
    },
    storeGetItem(key) {
      return entries.get(key) ?? null;
    },
    storeSetItem(key, value) {
      keep(key, value);
      post("store.set", { key, value });
    },
    storeEditItem(key, value, edits) {
      const old = entries.get(key);
      keep(key, value);
      if (old === undefined) {
        post("store.set", { key, value });
        return;
      }
      const changes = edits.map(({ at, removed, inserted }) => [at, removed, inserted]);
      call("store.edit", { key, length: old.length, edits: changes }).catch(() => {
        // The host's text is not the one the edits were made against (another process wrote
        // the key since): the whole value then, as it is by now.
        const latest = entries.get(key);
        if (latest !== undefined) post("store.set", { key, value: latest });
      });
    },
    storeRemoveItem(key) {
      const old = entries.get(key);
      if (old !== undefined) {
        entries.delete(key);
        units -= key.length + old.length;
      }
      post("store.remove", { key });
    },
    async isNotificationPermissionGranted() {
      return (await call("notification.isPermissionGranted", {})) === true;
    },
    async requestNotificationPermission() {
      const answer = await call("notification.requestPermission", {});
      return typeof answer === "string" ? answer : "denied";
    },
    async showNotification(notification) {
      await call("notification.show", { ...notification });
    },
    async openUrl(url) {
      await call("opener.open", { url });
    },
  };
}

/** The plain-browser stand-in used by `npm run dev` and the browser tests. */
export function createBrowserHost(win: Window): Host {
  return {
    async sendHttpRequest(request) {
      let response: Response;
      try {
        response = await win.fetch(request.url, {
          method: request.method,
          headers: request.headers,
          body: request.body,
          credentials: "omit",
        });
      } catch (error) {
        throw new HostCallError(error instanceof Error ? error.message : String(error));
      }
      const headers: HeaderList = [];
      response.headers.forEach((value, name) => headers.push([name.toLowerCase(), value]));
      return {
        status: response.status,
        statusText: response.statusText,
        url: response.url,
        headers,
        body: NULL_BODY_STATUSES.has(response.status)
          ? null
          : new Uint8Array(await response.arrayBuffer()),
      };
    },
    storeGetItem(key) {
      return win.localStorage.getItem(key);
    },
    storeSetItem(key, value) {
      win.localStorage.setItem(key, value);
    },
    storeRemoveItem(key) {
      win.localStorage.removeItem(key);
    },
    async isNotificationPermissionGranted() {
      return true;
    },
    async requestNotificationPermission() {
      return "granted";
    },
    async showNotification(notification) {
      const shown = (win.__TARNVALE_NOTIFICATIONS__ ??= []);
      const record: NotificationRequest = { title: notification.title, body: notification.body };
      if (notification.icon !== undefined) record.icon = notification.icon;
      if (notification.sound !== undefined) record.sound = notification.sound;
      if (notification.symbol !== undefined) record.symbol = notification.symbol;
      shown.push(record);
    },
    async openUrl(url) {
      (win.__TARNVALE_OPENED__ ??= []).push(url);
      win.open(url, "_blank", "noopener");
    },
  };
}

// The host asks for a quote page (a second start with a symbol, a notification's "Open") with a
// DOM event from the relay's world. It can come before the shell listens, so the latest one waits.
let openQuoteListener: ((symbol: string) => void) | null = null;
let waitingQuote: string | null = null;

function receiveOpenQuote(event: Event): void {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return;
  let request: unknown;
  try {
    request = JSON.parse(detail);
  } catch {
    return;
  }
  if (!isRecord(request) || typeof request.symbol !== "string" || request.symbol === "") return;
  if (openQuoteListener !== null) openQuoteListener(request.symbol);
  else waitingQuote = request.symbol;
}

if (typeof document !== "undefined") document.addEventListener("tarnvale:open", receiveOpenQuote);

/** Calls `listener` with each symbol whose quote the host asks for; returns the unsubscribe. */
export function onHostOpenQuote(listener: (symbol: string) => void): () => void {
  openQuoteListener = listener;
  if (waitingQuote !== null) {
    const symbol = waitingQuote;
    waitingQuote = null;
    listener(symbol);
  }
  return () => {
    if (openQuoteListener === listener) openQuoteListener = null;
  };
}

let activeHost: Host | null = null;
// Once the run has seen the permission decided, that decision answers later queries.
let decidedPermission: boolean | null = null;

function host(): Host {
  if (activeHost === null) {
    const seed = window.__TARNVALE_HOST__;
    activeHost = seed ? createNativeHost(window, seed) : createBrowserHost(window);
  }
  return activeHost;
}

/** Replaces the host for tests; null returns to detecting it from the window. */
export function setHostForTests(replacement: Host | null): void {
  activeHost = replacement;
  decidedPermission = null;
}

export function isNativeHost(): boolean {
  return window.__TARNVALE_HOST__ !== undefined;
}

export function sendHttpRequest(request: HttpRequest): Promise<HttpReply> {
  return host().sendHttpRequest(request);
}

export function storeGetItem(key: string): string | null {
  return host().storeGetItem(key);
}

export function storeSetItem(key: string, value: string): void {
  host().storeSetItem(key, value);
}

/** Stores `value`, made of the stored text by `edits`: only the edits where the store allows. */
export function storeEditItem(key: string, value: string, edits: readonly TextEdit[]): void {
  const current = host();
  if (current.storeEditItem) current.storeEditItem(key, value, edits);
  else current.storeSetItem(key, value);
}

export function storeRemoveItem(key: string): void {
  host().storeRemoveItem(key);
}

export async function isNotificationPermissionGranted(): Promise<boolean> {
  if (decidedPermission !== null) return decidedPermission;
  const granted = await host().isNotificationPermissionGranted();
  if (granted) decidedPermission = true;
  return granted;
}

export async function requestNotificationPermission(): Promise<string> {
  const answer = await host().requestNotificationPermission();
  if (answer === "granted") decidedPermission = true;
  else if (answer === "denied") decidedPermission = false;
  return answer;
}

export function showNotification(notification: NotificationRequest): Promise<void> {
  return host().showNotification(notification);
}

/**
 * Ends the program: the window's page asks its window to close, which the host answers as the user
 * closing it. A page in a browser tab is not the program's to close.
 */
export function quitProgram(): void {
  if (isNativeHost()) window.close();
}

export function openUrl(url: string): Promise<void> {
  return host().openUrl(url);
}
