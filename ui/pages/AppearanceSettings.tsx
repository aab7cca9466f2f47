import { useState } from "preact/hooks";
import { type Appearance, type Settings, saveSettings } from "../../core/store";
import { applyAppearance } from "../appearance";

export const APPEARANCE_CHOICES: readonly { value: Appearance; text: string }[] = [
  { value: "dark", text: "Dark (default)" },
  { value: "light", text: "Light" },
  { value: "system", text: "Follow the desktop" },
];

type Look = Pick<Settings, "appearance" | "increaseContrast">;

/**
 * The appearance choices of the settings page. Unlike the service fields they take effect and are
 * stored as soon as they are made, so the look can be judged while choosing; a refused write
 * leaves the look as it was.
 */
export function AppearanceSettings({
  settings,
  onChange,
}: {
  settings: Look;
  onChange: (look: Look) => void;
}) {
  // Drawn again after a refused choice, so that the controls show the stored one again.
  const [, setRefusals] = useState(0);
  function choose(patch: Partial<Look>) {
    let stored: Settings;
    try {
      stored = saveSettings(patch);
    } catch {
      setRefusals((count) => count + 1);
      return;
    }
    applyAppearance(stored.appearance, stored.increaseContrast);
    onChange({ appearance: stored.appearance, increaseContrast: stored.increaseContrast });
  }

  return (
    <div class="settings-field settings-appearance">
      <div class="settings-caption" id="settings-appearance-caption">
        Appearance
      </div>
      <div class="settings-choices" role="radiogroup" aria-labelledby="settings-appearance-caption">
        {APPEARANCE_CHOICES.map((choice) => (
          <label class="settings-choice" key={choice.value}>
            <input
              type="radio"
              name="settings-appearance"
              value={choice.value}
              checked={settings.appearance === choice.value}
              onChange={() => choose({ appearance: choice.value })}
            />
            {choice.text}
          </label>
        ))}
      </div>
      <label class="settings-choice">
        <input
          type="checkbox"
          class="settings-contrast"
          checked={settings.increaseContrast}
          onChange={(event) => choose({ increaseContrast: event.currentTarget.checked })}
        />
        Increase contrast
      </label>
      <div class="settings-help">
        Applies at once. Contrast is also increased while the desktop asks for it.
      </div>
    </div>
  );
}
