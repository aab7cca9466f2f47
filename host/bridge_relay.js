// Runs in the "tarnvale-bridge" script world of the app's own top-level page. The page's world
// cannot see window.webkit here, and a page that is not the app's never gets this relay, so a
// host call can only come from the app. Details are JSON texts: objects do not cross worlds.
(() => {
  const host = window.webkit.messageHandlers.host;
  const answer = (reply) => {
    document.dispatchEvent(new CustomEvent("tarnvale:reply", { detail: JSON.stringify(reply) }));
  };
  document.addEventListener("tarnvale:call", (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (call === null || typeof call !== "object" || typeof call.id !== "number") return;
    const id = call.id;
    let sent;
    try {
      sent = host.postMessage({ cmd: String(call.cmd), args: call.args ?? {} });
    } catch (error) {
      answer({ id, ok: false, error: String(error && error.message ? error.message : error) });
      return;
    }
    sent.then(
      (value) => answer({ id, ok: true, value: value === undefined ? null : value }),
      (error) => answer({ id, ok: false, error: typeof error === "string" ? error : String(error && error.message !== undefined ? error.message : error) }),
    );
  });
})();
