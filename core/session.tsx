import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import { fetchCurrentUser, loadToken, registerAccount, requestToken } from "./api";
import { storeRemoveItem, storeSetItem } from "./host";
import type { AuthReply, User } from "./records";
import { TOKEN_KEY, USER_KEY, readText } from "./store";

/**
 * The one account session of a run. `user` always reads the current account; `useAuth` redraws its
 * caller whenever it changes, and `subscribe` serves code outside components.
 */
export interface Session {
  readonly user: User | undefined;
  signIn(email: string, password: string): Promise<void>;
  register(email: string, password: string, name?: string | null): Promise<void>;
  signOut(): void;
  subscribe(listener: () => void): () => void;
  /** Drops the replies that are still under way; the shell calls it when it goes away. */
  discard(): void;
}

/** Writes the token, or removes the key when there is none; store failures are ignored. */
export function storeToken(token: string | null | undefined): void {
  try {
    if (token === null || token === undefined || token === "") storeRemoveItem(TOKEN_KEY);
    else storeSetItem(TOKEN_KEY, token);
  } catch {
    // A sign-in holds for this run even when it cannot be kept.
  }
}

export function loadUser(): User | undefined {
  try {
    const text = readText(USER_KEY);
    if (text === null) return undefined;
    const parsed: unknown = JSON.parse(text);
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)
      ? (parsed as User)
      : undefined;
  } catch {
    return undefined;
  }
}

export function storeUser(user: User | null | undefined): void {
  try {
    if (user === null || user === undefined) storeRemoveItem(USER_KEY);
    else storeSetItem(USER_KEY, JSON.stringify(user));
  } catch {
    // As with the token: the running program keeps the account.
  }
}

export function createSession(): Session {
  let user = loadUser();
  let discarded = false;
  // Counts sign-ins, registrations and sign-outs, so that a start-up check answering after one of
  // them cannot undo it.
  let changes = 0;
  const listeners = new Set<() => void>();

  function setUser(next: User | undefined): void {
    user = next;
    for (const listener of [...listeners]) listener();
  }

  function adopt(reply: AuthReply): void {
    changes++;
    storeToken(reply.token);
    storeUser(reply.user);
    setUser(reply.user ?? undefined);
  }

  async function validate(): Promise<void> {
    if (!loadToken()) return;
    const seen = changes;
    const confirmed = await fetchCurrentUser();
    if (discarded || changes !== seen) return;
    if (confirmed) {
      storeUser(confirmed);
      setUser(confirmed);
    } else {
      storeToken(undefined);
      storeUser(undefined);
      setUser(undefined);
    }
  }

  const session: Session = {
    get user() {
      return user;
    },
    async signIn(email, password) {
      adopt(await requestToken(email, password));
    },
    async register(email, password, name) {
      adopt(await registerAccount(email, password, name));
    },
    signOut() {
      changes++;
      storeToken(undefined);
      storeUser(undefined);
      setUser(undefined);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    discard() {
      discarded = true;
      listeners.clear();
    },
  };
  void validate();
  return session;
}

export const AuthContext = createContext<Session | null>(null);

/** The session published by `AuthContext`; its caller is redrawn whenever `user` changes. */
export function useAuth(): Session {
  const session = useContext(AuthContext);
  if (session === null) throw new Error("useAuth must be used inside <AuthContext.Provider>");
  const [, setSeen] = useState(session.user);
  useEffect(() => {
    setSeen(session.user);
    return session.subscribe(() => setSeen(session.user));
  }, [session]);
  return session;
}
