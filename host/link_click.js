// Links meant for a new window open in the user's default handler instead of inside the app.
// Listens on window in the bubbling phase so that every handler of the page has run first.
(() => {
  const host = window.webkit.messageHandlers.host;
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : event.target?.parentElement;
    const link = start?.closest("a[href], area[href]");
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (error) {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    event.preventDefault();
    host.postMessage({ cmd: "opener.open", args: { url: url.href } }).catch(() => undefined);
  });
})();
