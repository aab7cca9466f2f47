import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useAuth } from "../../core/session";
import { Panel, PanelHeader } from "../widgets";
import "./SignInPage.css";

/** The host name of the service's default origin, named under the sign-in form. */
export const DEFAULT_SERVICE_HOST = new URL(__TARNVALE_DEFAULT_ORIGIN__).hostname;

type Attempt = () => Promise<void>;

/**
 * The busy state, the error text and the submission shared by both forms. `check` answers the
 * first failed check's text, or nothing when the form may be sent by `attempt`.
 */
function useAccountForm(fallback: string, onSuccess: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  // A second press or Enter in the same moment comes before the disabled button is drawn.
  const busyNow = useRef(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const submit = async (event: Event, check: () => string | undefined, attempt: Attempt) => {
    event.preventDefault();
    if (busyNow.current) return;
    setError(undefined);
    const refused = check();
    if (refused !== undefined) {
      setError(refused);
      return;
    }
    busyNow.current = true;
    setBusy(true);
    try {
      await attempt();
      // A page left while the service answered no longer decides where the user goes.
      if (mounted.current) onSuccess();
    } catch (err) {
      if (mounted.current) setError((err instanceof Error && err.message) || fallback);
    } finally {
      busyNow.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  return { busy, error, submit };
}

function Field({ caption, children }: { caption: string; children: ComponentChildren }) {
  return (
    <label class="auth-field">
      <span class="label">{caption}</span>
      {children}
    </label>
  );
}

function onText(set: (value: string) => void) {
  return (event: Event) => set((event.currentTarget as HTMLInputElement).value);
}

function AccountForm({
  title,
  onSubmit,
  error,
  busy,
  buttonText,
  busyText,
  question,
  switchText,
  onSwitch,
  children,
}: {
  title: string;
  onSubmit: (event: Event) => void;
  error: string | undefined;
  busy: boolean;
  buttonText: string;
  busyText: string;
  question: string;
  switchText: string;
  onSwitch: () => void;
  children: ComponentChildren;
}) {
  return (
    <Panel>
      <PanelHeader label={title} heading />
      <form class="auth-form" onSubmit={onSubmit}>
        {children}
        {error !== undefined && <div class="auth-error">{error}</div>}
        <button type="submit" class="auth-submit" disabled={busy}>
          {busy ? busyText : buttonText}
        </button>
        <div class="auth-switch">
          {question}{" "}
          <button type="button" class="auth-switch-button" onClick={onSwitch}>
            {switchText}
          </button>
        </div>
      </form>
    </Panel>
  );
}

export function SignInPage({
  onSuccess,
  onGoRegister,
}: {
  onSuccess: () => void;
  onGoRegister: () => void;
}) {
  const session = useAuth();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const form = useAccountForm("Sign in failed", onSuccess);

  const submit = (event: Event) =>
    void form.submit(
      event,
      () => (email.trim() === "" || password === "" ? "Email and password required" : undefined),
      () => session.signIn(email.trim(), password),
    );

  return (
    <div class="auth-page">
      <div class="auth-column">
        <AccountForm
          title="Sign in"
          onSubmit={submit}
          error={form.error}
          busy={form.busy}
          buttonText="Sign in"
          busyText="Signing in…"
          question="New here?"
          switchText="Create an account"
          onSwitch={onGoRegister}
        >
          <Field caption="Email">
            <input
              class="auth-input"
              type="email"
              autoComplete="email"
              value={email}
              onInput={onText(setEmail)}
            />
          </Field>
          <Field caption="Password">
            <input
              class="auth-input"
              type="password"
              autoComplete="current-password"
              value={password}
              onInput={onText(setPassword)}
            />
          </Field>
        </AccountForm>
        <p class="auth-footnote">Synced with {DEFAULT_SERVICE_HOST}</p>
      </div>
    </div>
  );
}

export const MIN_PASSWORD_LENGTH = 8;

export function RegisterPage({
  onSuccess,
  onGoSignIn,
}: {
  onSuccess: () => void;
  onGoSignIn: () => void;
}) {
  const session = useAuth();
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const form = useAccountForm("Registration failed", onSuccess);

  const submit = (event: Event) =>
    void form.submit(
      event,
      () => {
        if (email.trim() === "") return "Email required";
        // String length counts UTF-16 code units, as the service does.
        if (password.length < MIN_PASSWORD_LENGTH)
          return `Password must be at least ${MIN_PASSWORD_LENGTH} characters`;
        return undefined;
      },
      () => {
        const trimmedName = name.trim();
        return session.register(
          email.trim(),
          password,
          trimmedName === "" ? undefined : trimmedName,
        );
      },
    );

  return (
    <div class="auth-page">
      <div class="auth-column">
        <AccountForm
          title="Create account"
          onSubmit={submit}
          error={form.error}
          busy={form.busy}
          buttonText="Create account"
          busyText="Creating…"
          question="Already have one?"
          switchText="Sign in"
          onSwitch={onGoSignIn}
        >
          <Field caption="Name (optional)">
            <input
              class="auth-input"
              type="text"
              autoComplete="name"
              value={name}
              onInput={onText(setName)}
            />
          </Field>
          <Field caption="Email">
            <input
              class="auth-input"
              type="email"
              autoComplete="email"
              value={email}
              onInput={onText(setEmail)}
            />
          </Field>
          <Field caption="Password">
            <input
              class="auth-input"
              type="password"
              autoComplete="new-password"
              value={password}
              onInput={onText(setPassword)}
            />
          </Field>
        </AccountForm>
      </div>
    </div>
  );
}
