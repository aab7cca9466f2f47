import { act, cleanup, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "./api";
import { setHostForTests, type HttpReply } from "./host";
import { AuthContext, createSession, useAuth, type Session } from "./session";
import { type TestHost, installTestHost, jsonReply, pathOf } from "./testHost";

const STORED = { email: "old@b.c", name: "Old" };
const FRESH = { email: "old@b.c", name: "Renamed", plan: "pro" };
const OTHER = { email: "new@b.c" };

let host: TestHost;
beforeEach(() => {
  host = installTestHost();
});
afterEach(() => {
  cleanup();
  setHostForTests(null);
});

function deferred(): {
  promise: Promise<HttpReply | Error>;
  settle(answer: HttpReply | Error): void;
} {
  let settle!: (answer: HttpReply | Error) => void;
  const promise = new Promise<HttpReply | Error>((resolve) => (settle = resolve));
  return { promise, settle };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function storeSignedIn(): void {
  host.store.set("tarnvale:token", "t-old");
  host.store.set("tarnvale:user", JSON.stringify(STORED));
}

describe("start-up validation", () => {
  it("on an empty store starts signed out and sends nothing", async () => {
    const session = createSession();
    await flush();
    expect(session.user).toBeUndefined();
    expect(host.requests).toHaveLength(0);
  });

  it.each([
    ["the empty token", ""],
    ["no token", undefined],
  ])("with %s keeps a stored user and sends nothing", async (_, token) => {
    if (token !== undefined) host.store.set("tarnvale:token", token);
    host.store.set("tarnvale:user", JSON.stringify(STORED));
    const session = createSession();
    await flush();
    expect(session.user).toEqual(STORED);
    expect(host.requests).toHaveLength(0);
  });

  it("shows the stored user at once and then the service's record", async () => {
    storeSignedIn();
    host.answer = () => jsonReply(200, { user: FRESH });
    const session = createSession();
    expect(session.user).toEqual(STORED);
    await flush();
    expect(pathOf(host.requests[0])).toBe("/api/auth/me");
    expect(host.requests[0].headers).toEqual([["authorization", "Bearer t-old"]]);
    expect(session.user).toEqual(FRESH);
    expect(JSON.parse(host.store.get("tarnvale:user")!)).toEqual(FRESH);
    expect(host.store.get("tarnvale:token")).toBe("t-old");
  });

  it.each<[string, () => HttpReply | Error]>([
    ["a rejected token", () => jsonReply(401, { error: "invalid token" })],
    ["an unreachable service", () => new Error("Could not connect to server")],
    ["a reply without a user", () => jsonReply(200, {})],
  ])("%s signs out and removes both keys", async (_, answer) => {
    storeSignedIn();
    host.answer = answer;
    const session = createSession();
    await flush();
    expect(session.user).toBeUndefined();
    expect(host.store.has("tarnvale:token")).toBe(false);
    expect(host.store.has("tarnvale:user")).toBe(false);
  });

  it("reads a stored user that is not JSON as no user", () => {
    host.store.set("tarnvale:user", "{not json");
    expect(createSession().user).toBeUndefined();
  });

  // A late rejection would remove the newer token; a late confirmation would undo the sign-out.
  it.each<
    [string, (session: Session) => Promise<void> | void, HttpReply, string | undefined, unknown]
  >([
    ["a sign-in", (s) => s.signIn("new@b.c", "pw"), jsonReply(401, {}), "t-new", OTHER],
    [
      "a registration",
      (s) => s.register("new@b.c", "pw", null),
      jsonReply(401, {}),
      "t-new",
      OTHER,
    ],
    ["a sign-out", (s) => s.signOut(), jsonReply(200, { user: FRESH }), undefined, undefined],
  ])("answering after %s changes nothing", async (_, change, late, token, user) => {
    storeSignedIn();
    const validation = deferred();
    host.answer = (request) =>
      pathOf(request) === "/api/auth/me"
        ? validation.promise
        : jsonReply(200, { token: "t-new", user: OTHER });
    const session = createSession();
    await change(session);
    validation.settle(late);
    await flush();
    expect(session.user).toEqual(user);
    expect(host.store.get("tarnvale:token")).toBe(token);
  });

  it("drops a reply that arrives after the session was discarded", async () => {
    storeSignedIn();
    const validation = deferred();
    host.answer = () => validation.promise;
    const session = createSession();
    session.discard();
    validation.settle(jsonReply(401, {}));
    await flush();
    expect(session.user).toEqual(STORED);
    expect(host.store.get("tarnvale:token")).toBe("t-old");
  });
});

describe("sign-in, registration and sign-out", () => {
  it("a sign-in stores the token and the whole user and tells the listeners", async () => {
    const session = createSession();
    const user = { email: "new@b.c", name: "", id: 3 };
    host.answer = () => jsonReply(200, { token: "t-new", user });
    let told = 0;
    session.subscribe(() => told++);
    await session.signIn("new@b.c", "pw");
    expect(session.user).toEqual(user);
    expect(told).toBe(1);
    expect(host.store.get("tarnvale:token")).toBe("t-new");
    expect(JSON.parse(host.store.get("tarnvale:user")!)).toEqual(user);
    expect(pathOf(host.requests[0])).toBe("/api/auth/token");
  });

  it("registration passes an absent name on as absent", async () => {
    const session = createSession();
    host.answer = () => jsonReply(201, { token: "t-new", user: OTHER });
    await session.register("new@b.c", "pw", undefined);
    expect(pathOf(host.requests[0])).toBe("/api/register");
    expect(JSON.parse(host.requests[0].body!)).toEqual({ email: "new@b.c", password: "pw" });
    expect(session.user).toEqual(OTHER);
  });

  it("a rejected sign-in leaves store and user as they were and hands over the ApiError", async () => {
    host.store.set("tarnvale:user", JSON.stringify(STORED));
    const session = createSession();
    host.answer = () => jsonReply(401, { error: "Invalid email or password" });
    const before = new Map(host.store);
    await expect(session.signIn("old@b.c", "wrong")).rejects.toThrow(
      new ApiError("401 Unauthorized \u2014 Invalid email or password"),
    );
    expect(session.user).toEqual(STORED);
    expect(host.store).toEqual(before);
  });

  it("a sign-in holds for the run when the store refuses the writes", async () => {
    const session = createSession();
    host.failStoreWrites = true;
    host.answer = () => jsonReply(200, { token: "t-new", user: OTHER });
    await session.signIn("new@b.c", "pw");
    expect(session.user).toEqual(OTHER);
    expect(host.store.has("tarnvale:token")).toBe(false);
  });

  it("sign-out removes both keys and sends nothing", async () => {
    storeSignedIn();
    host.answer = () => jsonReply(200, { user: FRESH });
    const session = createSession();
    await flush();
    const sent = host.requests.length;
    session.signOut();
    expect(session.user).toBeUndefined();
    expect(host.store.has("tarnvale:token")).toBe(false);
    expect(host.store.has("tarnvale:user")).toBe(false);
    expect(host.requests).toHaveLength(sent);
  });
});

describe("useAuth", () => {
  function Who() {
    const { user } = useAuth();
    return <p>{user ? user.email : "nobody"}</p>;
  }

  it("redraws its caller whenever the user changes", async () => {
    const session = createSession();
    render(
      <AuthContext.Provider value={session}>
        <Who />
      </AuthContext.Provider>,
    );
    expect(screen.getByText("nobody")).toBeTruthy();
    host.answer = () => jsonReply(200, { token: "t", user: OTHER });
    await act(() => session.signIn("new@b.c", "pw"));
    expect(screen.getByText("new@b.c")).toBeTruthy();
    act(() => session.signOut());
    expect(screen.getByText("nobody")).toBeTruthy();
  });

  it("fails outside the provider", () => {
    expect(() => render(<Who />)).toThrow("useAuth must be used inside <AuthContext.Provider>");
  });
});
