import { useState } from "preact/hooks";
import { MIN_REFRESH_SECONDS, startAlertEngine } from "../../core/alerts";
import { DEFAULT_SETTINGS, type Settings, loadSettings, saveSettings } from "../../core/store";
import { AppearanceSettings } from "./AppearanceSettings";
import "./SettingsPage.css";

export const SAVED_NOTE_MS = 1500;
const FALLBACK_REFRESH_SECONDS = 30;
export const UNREADABLE_REFRESH = "Enter the interval as a number of seconds.";
export const BAD_API_BASE =
  "Enter an absolute http:// or https:// address, such as https://api.example.com. Not saved.";
export const BELOW_MINIMUM = `Minimum ${MIN_REFRESH_SECONDS} s: ${MIN_REFRESH_SECONDS} s will be used`;

/**
 * Whether a typed API base can be the origin of every request: an absolute http or https URL,
 * exactly as typed (no blanks around it), with a host and no query or fragment for the request
 * paths to land in. Anything else would take the whole program offline.
 */
export function isApiBase(text: string): boolean {
  if (!/^https?:\/\//i.test(text) || /[\s?#]/.test(text)) return false;
  try {
    return new URL(text).hostname !== "";
  } catch {
    return false;
  }
}

/** The refresh field's text as the edited interval: an emptied field or 0 becomes 30. */
export function refreshSecondsFrom(text: string): number {
  return Number(text) || FALLBACK_REFRESH_SECONDS;
}

export function SettingsPage() {
  const [edited, setEdited] = useState<Settings>(loadSettings);
  const [saved, setSaved] = useState(false);
  // Text in the refresh field that the engine cannot read as a number ("-", "1e"), as on the way
  // to -20 or 1e2: it stays as typed and the interval keeps its value, so nothing the user did not
  // type is shown or saved in its place.
  const [refreshUnreadable, setRefreshUnreadable] = useState(false);
  const [apiBaseRefused, setApiBaseRefused] = useState(false);

  function save() {
    if (refreshUnreadable) return;
    if (!isApiBase(edited.apiBase)) {
      setApiBaseRefused(true);
      return;
    }
    let stored: Settings;
    try {
      stored = saveSettings(edited);
    } catch {
      return;
    }
    setEdited(stored);
    startAlertEngine();
    setSaved(true);
    // Each save turns the note off 1500 ms later, whatever saves came in between.
    setTimeout(() => setSaved(false), SAVED_NOTE_MS);
  }

  return (
    <div class="page-box settings-box">
      <h1 class="page-box-title settings-title">Settings</h1>
      <div class="settings-fields">
        <div class="settings-field">
          <label class="settings-caption" for="settings-api-base">
            API base
          </label>
          <input
            id="settings-api-base"
            class="settings-input settings-api-base"
            value={edited.apiBase}
            aria-invalid={apiBaseRefused}
            onInput={(event) => {
              const apiBase = event.currentTarget.value;
              setApiBaseRefused(false);
              setEdited((prev) => ({ ...prev, apiBase }));
            }}
          />
          <div class="settings-help">
            The desktop app calls this origin for quotes, charts, and search. Defaults to{" "}
            {DEFAULT_SETTINGS.apiBase}.
          </div>
          {apiBaseRefused && (
            <div class="settings-error settings-api-base-error">{BAD_API_BASE}</div>
          )}
        </div>
        <div class="settings-field">
          <label class="settings-caption" for="settings-refresh">
            Refresh interval (seconds)
          </label>
          <input
            id="settings-refresh"
            class="settings-input settings-refresh"
            type="number"
            min={15}
            value={refreshUnreadable ? undefined : String(edited.refreshSeconds)}
            aria-invalid={refreshUnreadable}
            onInput={(event) => {
              const input = event.currentTarget;
              // The engine then reports an empty value, though the field is not empty.
              const unreadable = input.value === "" && input.validity.badInput;
              setRefreshUnreadable(unreadable);
              if (unreadable) return;
              const refreshSeconds = refreshSecondsFrom(input.value);
              // When the value stays 30 no render follows, so the emptied field is filled here.
              if (Number(input.value) !== refreshSeconds) input.value = String(refreshSeconds);
              setEdited((prev) => ({ ...prev, refreshSeconds }));
            }}
          />
          <div class="settings-help">How often the alert engine checks prices. Minimum 15s.</div>
          {refreshUnreadable && <div class="settings-error">{UNREADABLE_REFRESH}</div>}
          {!refreshUnreadable && edited.refreshSeconds < MIN_REFRESH_SECONDS && (
            <div class="settings-note settings-refresh-minimum">{BELOW_MINIMUM}</div>
          )}
        </div>
        <div class="settings-actions">
          <button type="button" class="settings-save" onClick={save}>
            Save
          </button>
          {saved && <span class="settings-saved">Saved.</span>}
        </div>
        <AppearanceSettings
          settings={edited}
          onChange={(look) => setEdited((prev) => ({ ...prev, ...look }))}
        />
      </div>
    </div>
  );
}
