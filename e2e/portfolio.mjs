// What the portfolio scenarios share: the page once every answer of its last load is drawn.

/**
 * Waits until the portfolio page has drawn every answer of its last load: the holdings once their
 * quotes came (until then "Loading…" stands in for the table), the transactions and the value
 * chart. The transactions come on their own, into the list above the form, and the holdings table
 * comes back after every change; either moves what is below it, so a click aimed before they are
 * drawn lands on whatever took its target's place.
 */
export function portfolioSettled(app) {
  return app.waitUntil(function portfolioSettled() {
    const page = document.querySelector(".portfolio-page");
    return (
      page !== null &&
      page.querySelector(".ledger") !== null &&
      page.querySelector(".portfolio-loading") === null
    );
  });
}
