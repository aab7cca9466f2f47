// A host for unit tests: records what the core asks of it, answers requests from a handler and
// fails on demand.
import type { Host, HttpReply, HttpRequest, NotificationRequest, TextEdit } from "./host";
import { setHostForTests } from "./host";

export interface SentRequest {
  method: string;
  url: string;
  headers: [string, string][];
  body: string | null;
}

export type Answer = HttpReply | Error | Promise<HttpReply | Error>;

const REASONS: Record<number, string> = {
  200: "OK",
  201: "Created",
  204: "No Content",
  400: "Bad Request",
  401: "Unauthorized",
  404: "Not Found",
  409: "Conflict",
  500: "Internal Server Error",
};

export function reply(status: number, body: string | null): HttpReply {
  return {
    status,
    statusText: REASONS[status] ?? "",
    url: "",
    headers: [["content-type", "application/json"]],
    body: body === null ? null : new TextEncoder().encode(body),
  };
}

export function jsonReply(status: number, value: unknown): HttpReply {
  return reply(status, JSON.stringify(value));
}

export class TestHost implements Host {
  readonly store = new Map<string, string>();
  readonly requests: SentRequest[] = [];
  readonly notifications: NotificationRequest[] = [];
  readonly opened: string[] = [];
  permissionGranted = true;
  permissionAnswer = "granted";
  permissionQueries = 0;
  permissionRequests = 0;
  failStoreWrites = false;
  failStoreReads = false;
  answer: (request: SentRequest) => Answer = () => new Error("no route");

  async sendHttpRequest(request: HttpRequest): Promise<HttpReply> {
    const sent: SentRequest = {
      method: request.method,
      url: request.url,
      headers: request.headers,
      body: request.body === null ? null : new TextDecoder().decode(request.body),
    };
    this.requests.push(sent);
    const answer = await this.answer(sent);
    if (answer instanceof Error) throw answer;
    return answer;
  }

  storeGetItem(key: string): string | null {
    if (this.failStoreReads) throw new DOMException("store unavailable", "SecurityError");
    return this.store.get(key) ?? null;
  }

  storeSetItem(key: string, value: string): void {
    if (this.failStoreWrites) throw new DOMException("store full", "QuotaExceededError");
    this.store.set(key, value);
  }

  /** The edits of each edited write, in order. */
  readonly edits: { key: string; edits: readonly TextEdit[] }[] = [];

  // Checks that the edits make `value` of the stored text, as a store taking only them would.
  storeEditItem(key: string, value: string, edits: readonly TextEdit[]): void {
    if (this.failStoreWrites) throw new DOMException("store full", "QuotaExceededError");
    const old = this.store.get(key) ?? "";
    let made = "";
    let at = 0;
    for (const edit of edits) {
      if (edit.at < at || old.slice(edit.at, edit.at + edit.removed.length) !== edit.removed)
        throw new Error(`edit at ${edit.at} does not fit the stored text`);
      made += old.slice(at, edit.at) + edit.inserted;
      at = edit.at + edit.removed.length;
    }
    if (made + old.slice(at) !== value) throw new Error("the edits do not make the value");
    this.edits.push({ key, edits });
    this.store.set(key, value);
  }

  storeRemoveItem(key: string): void {
    if (this.failStoreWrites) throw new DOMException("store full", "QuotaExceededError");
    this.store.delete(key);
  }

  async isNotificationPermissionGranted(): Promise<boolean> {
    this.permissionQueries++;
    return this.permissionGranted;
  }

  async requestNotificationPermission(): Promise<string> {
    this.permissionRequests++;
    return this.permissionAnswer;
  }

  async showNotification(notification: NotificationRequest): Promise<void> {
    this.notifications.push(notification);
  }

  async openUrl(url: string): Promise<void> {
    this.opened.push(url);
  }
}

/** Installs a fresh test host with `apiBase` pointing at a fixed origin. */
export function installTestHost(apiBase = "http://svc.test"): TestHost {
  const host = new TestHost();
  host.store.set("tarnvale:settings", JSON.stringify({ apiBase }));
  setHostForTests(host);
  return host;
}

/** The path and query of a request sent to the test origin. */
export function pathOf(request: SentRequest): string {
  return request.url.replace(/^http:\/\/svc\.test/, "");
}
