// Counts the time spent inside animation-frame callbacks, where the chart draws, so that a timing
// holds the drawing work and not the wait for the next frame. Imported before anything that draws.
let spentMs = 0;
const request = window.requestAnimationFrame.bind(window);

window.requestAnimationFrame = (callback) =>
  request((time) => {
    const start = performance.now();
    try {
      callback(time);
    } finally {
      spentMs += performance.now() - start;
    }
  });

export function frameWorkMs(): number {
  return spentMs;
}
