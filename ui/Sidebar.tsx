import { useAuth } from "../core/session";
import { type NavEntry, type Route, mainNavEntries, moreNavEntries } from "./routes";
import "./Sidebar.css";

type RouteProps = { route: Route; onRoute: (route: Route) => void };

function NavList({ entries, route, onRoute }: RouteProps & { entries: readonly NavEntry[] }) {
  return (
    <ul class="nav-list">
      {entries.map((entry) => (
        <li key={entry.route}>
          <button
            type="button"
            class={entry.route === route ? "nav-item nav-item-active" : "nav-item"}
            aria-current={entry.route === route ? "page" : undefined}
            onClick={() => onRoute(entry.route)}
          >
            <span class="nav-item-label">{entry.label}</span>
            <span class="nav-item-hint caption">{entry.hint}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

function AccountBox({ route, onRoute }: RouteProps) {
  const session = useAuth();
  const user = session.user;
  if (user) {
    return (
      <div class="account-box">
        <div class="account-signed-in">
          <div class="account-caption caption">Signed in</div>
          <div class="account-name ellipsis" title={user.email}>
            {user.name || user.email}
          </div>
          <button type="button" class="account-sign-out caption" onClick={() => session.signOut()}>
            Sign out
          </button>
        </div>
      </div>
    );
  }
  const button = (target: Route, text: string) => (
    <button
      type="button"
      class={target === route ? "account-button account-button-active" : "account-button"}
      onClick={() => onRoute(target)}
    >
      {text}
    </button>
  );
  return (
    <div class="account-box">
      <div class="account-buttons">
        {button("signin", "Sign in")}
        {button("register", "Register")}
      </div>
    </div>
  );
}

export function Sidebar({ route, onRoute }: RouteProps) {
  return (
    <nav class="sidebar">
      <div class="sidebar-brand">
        <div class="sidebar-brand-name">Tarnvale</div>
        <div class="sidebar-brand-version caption">Desktop · v{__TARNVALE_VERSION__}</div>
      </div>
      <NavList entries={mainNavEntries} route={route} onRoute={onRoute} />
      <div class="sidebar-heading label">More</div>
      <NavList entries={moreNavEntries} route={route} onRoute={onRoute} />
      <AccountBox route={route} onRoute={onRoute} />
    </nav>
  );
}
