import { useLayoutEffect, useRef } from "preact/hooks";
import { SHORTCUT_LIST } from "./shortcuts";
import "./ShortcutsDialog.css";

/**
 * The list of keyboard shortcuts, as a modal dialog: the page behind it is out of reach, Escape
 * and the button close it, and the focus returns to where it was.
 */
export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => {
    const node = dialog.current;
    if (!node) return;
    const before = document.activeElement;
    if (!node.open) node.showModal();
    return () => {
      if (node.open) node.close();
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, []);

  return (
    <dialog
      ref={dialog}
      class="shortcuts-dialog"
      aria-labelledby="shortcuts-title"
      onClose={onClose}
    >
      <div class="shortcuts-header">
        <h2 id="shortcuts-title" class="shortcuts-title">
          Keyboard shortcuts
        </h2>
        <button type="button" class="shortcuts-close" onClick={onClose}>
          Close
        </button>
      </div>
      <dl class="shortcuts-list">
        {SHORTCUT_LIST.map((entry) => (
          <div class="shortcuts-row" key={entry.does}>
            <dt class="shortcuts-keys">
              {entry.keys.map((keys, i) => (
                <>
                  {i > 0 && <span class="shortcuts-or">or</span>}
                  <kbd class="shortcuts-key">{keys}</kbd>
                </>
              ))}
            </dt>
            <dd class="shortcuts-does">{entry.does}</dd>
          </div>
        ))}
      </dl>
    </dialog>
  );
}
