import { act } from "@testing-library/preact";
import type { User } from "../../core/records";
import type { Session } from "../../core/session";

/** A session whose user the test sets; sign-in and registration are recorded and answered by it. */
export interface FakeSession extends Session {
  setUser(next: User | undefined): Promise<void>;
}

export function fakeSession(initial?: User, overrides: Partial<Session> = {}): FakeSession {
  const listeners = new Set<() => void>();
  let user = initial;
  return {
    get user() {
      return user;
    },
    signIn: async () => undefined,
    register: async () => undefined,
    signOut: () => undefined,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    discard: () => undefined,
    async setUser(next) {
      await act(async () => {
        user = next;
        for (const listener of [...listeners]) listener();
      });
    },
    ...overrides,
  };
}
