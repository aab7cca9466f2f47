import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApiError, TransportError } from "../../core/api";
import { AuthContext } from "../../core/session";
import { fakeSession } from "../testing/fakeSession";
import { PendingCalls } from "../testing/pending";
import { DEFAULT_SERVICE_HOST, RegisterPage, SignInPage } from "./SignInPage";

let signIns: PendingCalls<[string, string], void>;
let registrations: PendingCalls<[string, string, (string | null)?], void>;
let events: string[];

beforeEach(() => {
  signIns = new PendingCalls();
  registrations = new PendingCalls();
  events = [];
});

afterEach(() => act(() => cleanup()));

function session() {
  return fakeSession(undefined, { signIn: signIns.handler, register: registrations.handler });
}

function showSignIn() {
  return render(
    <AuthContext.Provider value={session()}>
      <SignInPage
        onSuccess={() => events.push("success")}
        onGoRegister={() => events.push("register")}
      />
    </AuthContext.Provider>,
  );
}

function showRegister() {
  return render(
    <AuthContext.Provider value={session()}>
      <RegisterPage
        onSuccess={() => events.push("success")}
        onGoSignIn={() => events.push("signin")}
      />
    </AuthContext.Provider>,
  );
}

function field(caption: string): HTMLInputElement {
  return screen.getByLabelText(caption) as HTMLInputElement;
}

function fill(values: Record<string, string>) {
  for (const [caption, value] of Object.entries(values)) {
    fireEvent.input(field(caption), { target: { value } });
  }
}

const submitButton = () => document.querySelector("button[type=submit]") as HTMLButtonElement;
const submit = () => fireEvent.submit(submitButton().form as HTMLFormElement);
const error = () => document.querySelector(".auth-error")?.textContent;

describe("SignInPage", () => {
  it("draws its fields with their kinds and hints, and names the default origin's host", () => {
    showSignIn();
    expect([field("Email").type, field("Email").autocomplete]).toEqual(["email", "email"]);
    expect([field("Password").type, field("Password").autocomplete]).toEqual([
      "password",
      "current-password",
    ]);
    expect(document.querySelector(".auth-footnote")?.textContent).toBe(
      `Synced with ${DEFAULT_SERVICE_HOST}`,
    );
    expect(DEFAULT_SERVICE_HOST).toBe(new URL(__TARNVALE_DEFAULT_ORIGIN__).hostname);
  });

  it.each([
    ["an email of blanks", { Email: "   ", Password: "secret" }],
    ["an empty password", { Email: "a@b.co", Password: "" }],
  ])("refuses %s without a request", (_name, values) => {
    showSignIn();
    fill(values);
    submit();
    expect(error()).toBe("Email and password required");
    expect(signIns.calls).toHaveLength(0);
  });

  it("sends the email trimmed and the password as typed, busy until the answer, and ignores a second submit", async () => {
    showSignIn();
    fill({ Email: "  a@b.co ", Password: " pass word " });
    submit();
    submit();
    fireEvent.click(submitButton());
    expect(signIns.calls.map((c) => c.args)).toEqual([["a@b.co", " pass word "]]);
    expect(submitButton().textContent).toBe("Signing in…");
    expect(submitButton().disabled).toBe(true);
    await signIns.last().answer(undefined);
    expect(events).toEqual(["success"]);
  });

  it.each([
    [
      "the service's message",
      new ApiError("401 Unauthorized — Invalid credentials"),
      "401 Unauthorized — Invalid credentials",
    ],
    [
      "a parse failure's message",
      new SyntaxError("Unexpected token < in JSON"),
      "Unexpected token < in JSON",
    ],
    ["the fallback for a failure without one", new TransportError(), "Sign in failed"],
  ])("shows %s and keeps the typed texts", async (_name, failure, text) => {
    showSignIn();
    fill({ Email: "a@b.co", Password: "wrong" });
    submit();
    await signIns.last().fail(failure);
    expect(error()).toBe(text);
    expect([field("Email").value, field("Password").value]).toEqual(["a@b.co", "wrong"]);
    expect(submitButton().textContent).toBe("Sign in");
    expect(events).toEqual([]);
    // The next attempt clears the old text first.
    fill({ Password: "" });
    submit();
    expect(error()).toBe("Email and password required");
  });

  it("goes to registration without submitting", () => {
    showSignIn();
    fireEvent.click(screen.getByRole("button", { name: "Create an account" }));
    expect(events).toEqual(["register"]);
    expect(error()).toBeUndefined();
  });

  it("does not leave the page the user has gone to when a sign-in answers late", async () => {
    const page = showSignIn();
    fill({ Email: "a@b.co", Password: "secret" });
    submit();
    act(() => page.unmount());
    await signIns.last().answer(undefined);
    expect(events).toEqual([]);
  });
});

describe("RegisterPage", () => {
  it("draws its fields with their kinds and hints and has no footnote", () => {
    showRegister();
    expect([field("Name (optional)").type, field("Name (optional)").autocomplete]).toEqual([
      "text",
      "name",
    ]);
    expect(field("Email").type).toBe("email");
    expect(field("Password").autocomplete).toBe("new-password");
    expect(document.querySelector(".auth-footnote")).toBeNull();
  });

  it.each([
    ["a blank email", { Email: "  ", Password: "longenough" }, "Email required"],
    [
      "a blank email with a short password names only the email",
      { Email: "", Password: "short77" },
      "Email required",
    ],
    [
      "seven characters",
      { Email: "a@b.co", Password: "1234567" },
      "Password must be at least 8 characters",
    ],
  ])("refuses %s", (_name, values, text) => {
    showRegister();
    fill(values);
    submit();
    expect(error()).toBe(text);
    expect(registrations.calls).toHaveLength(0);
  });

  it.each([
    [
      "eight blanks pass and a blank name is left out",
      { "Name (optional)": "   ", Email: " a@b.co ", Password: "        " },
      ["a@b.co", "        ", undefined],
    ],
    [
      "four emoji are eight UTF-16 units",
      { Email: "a@b.co", Password: "😀😀😀😀" },
      ["a@b.co", "😀😀😀😀", undefined],
    ],
    [
      "a name is sent trimmed",
      { "Name (optional)": " Ann ", Email: "a@b.co", Password: "12345678" },
      ["a@b.co", "12345678", "Ann"],
    ],
  ])("sends: %s", async (_name, values, args) => {
    showRegister();
    fill(values);
    submit();
    expect(registrations.last().args).toEqual(args);
    expect(submitButton().textContent).toBe("Creating…");
    await registrations.last().answer(undefined);
    expect(events).toEqual(["success"]);
  });

  it("shows Registration failed for a failure without a message", async () => {
    showRegister();
    fill({ Email: "a@b.co", Password: "12345678" });
    submit();
    await registrations.last().fail(new TransportError());
    expect(error()).toBe("Registration failed");
  });

  it("goes to sign-in without submitting", () => {
    showRegister();
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect(events).toEqual(["signin"]);
  });
});
