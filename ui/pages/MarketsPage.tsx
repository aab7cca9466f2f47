import { useRef, useState } from "preact/hooks";
import { fetchMoverList, fetchNews, fetchQuoteBatch } from "../../core/api";
import { MOVER_TYPES } from "../../core/marketTerms";
import { formatPrice } from "../../core/currency";
import { EM_DASH, formatCurrency, formatSignedPercent } from "../../core/format";
import { holdAnswer, type Held } from "../../core/freshness";
import type { Mover, NewsItem, Quote } from "../../core/records";
import { knownSourceName, useMarketSource } from "../marketSource";
import { StaleMark, staleClass } from "../StaleMark";
import {
  BodyCell,
  ChangeText,
  DataTable,
  DeltaText,
  HeaderCell,
  HeatGrid,
  PageHeader,
  Panel,
  PanelFooter,
  PanelHeader,
  TableRow,
} from "../widgets";
import { NewsRow } from "../NewsRow";
import { useLoad } from "../useLoad";
import {
  cryptoGroup,
  DASHBOARD_SYMBOLS,
  indexGroup,
  instrumentPanelPairs,
  sectorGroup,
  type Member,
} from "./marketGroups";
import "./MarketsPage.css";

export { DASHBOARD_SYMBOLS, type Member } from "./marketGroups";

export const QUOTES_INTERVAL_MS = 30_000;
export const MOVERS_INTERVAL_MS = 120_000;
const MOVERS_SHOWN = 10;
const NEWS_REQUESTED = 12;
const NEWS_SHOWN = 10;

type QuoteMap = ReadonlyMap<string, Quote>;
type HeldMovers = Held<Mover[]> | undefined;
type Movers = { gainers: HeldMovers; losers: HeldMovers; actives: HeldMovers };

const NO_QUOTES: QuoteMap = new Map();
type Pick = (symbol: string) => void;

function quoteMap(quotes: Quote[]): QuoteMap {
  return new Map(quotes.map((quote) => [quote.symbol, quote]));
}

function price(quote: Quote | undefined): string {
  return formatPrice(quote?.regularMarketPrice, quote?.currency);
}

/** An instrument's level in plain digits: yields read to 3 decimals, everything else to 4. */
export function instrumentLevel(
  value: number | null | undefined,
  suffix: string | undefined,
): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return EM_DASH;
  return value.toFixed(suffix === "%" ? 3 : 4) + (suffix ?? "");
}

function todayText(): string {
  return new Date().toLocaleDateString("en-US", {
    weekday: "short",
    month: "short",
    day: "numeric",
  });
}

/**
 * "Live" with a dot that pulses a few times after each answered refresh (a perpetual animation
 * keeps a compositor without a GPU busy); "Offline" in the loss colour while the latest failed.
 */
function LiveMark({ answered }: { answered: number | null }) {
  if (answered === null) {
    return (
      <span class="markets-live markets-offline">
        <span class="markets-live-dot" />
        Offline
      </span>
    );
  }
  return (
    <span class="markets-live">
      <span key={answered} class={answered > 0 ? "markets-live-dot pulse" : "markets-live-dot"} />
      Live
    </span>
  );
}

function Separator() {
  return <span class="markets-separator">·</span>;
}

function IndexTile({
  member,
  quote,
  onPick,
}: {
  member: Member;
  quote: Quote | undefined;
  onPick: Pick;
}) {
  return (
    <button type="button" class="index-tile" onClick={() => onPick(member.symbol)}>
      <span class="index-tile-top">
        <span class="index-tile-label ellipsis">{member.label}</span>
        <span class="index-tile-symbol num">{member.symbol}</span>
      </span>
      <DeltaText class="index-tile-price ellipsis">{price(quote)}</DeltaText>
      <span class="index-tile-change">
        <ChangeText value={quote?.regularMarketChange} pct={quote?.regularMarketChangePercent} />
      </span>
    </button>
  );
}

function InstrumentGroupPanel({
  label,
  group,
  suffix,
  quotes,
  stale,
  onPick,
}: {
  label: string;
  group: readonly Member[];
  suffix?: string;
  quotes: QuoteMap;
  stale: boolean;
  onPick: Pick;
}) {
  const wide = group.length <= 4 ? 4 : group.length <= 6 ? 6 : 8;
  return (
    <Panel>
      <PanelHeader label={label} actions={<span class="markets-count num">{group.length}</span>} />
      <div class={staleClass(stale, "cell-grid")}>
        <div class={`cell-grid-inner instrument-grid instrument-grid-${wide}`}>
          {group.map((member) => {
            const quote = quotes.get(member.symbol);
            return (
              <button
                type="button"
                key={member.symbol}
                class="instrument-cell"
                onClick={() => onPick(member.symbol)}
              >
                <span class="instrument-label caption ellipsis">{member.label}</span>
                <DeltaText class="instrument-level ellipsis">
                  {instrumentLevel(quote?.regularMarketPrice, suffix)}
                </DeltaText>
                <DeltaText class="instrument-change" delta={quote?.regularMarketChangePercent}>
                  {formatSignedPercent(quote?.regularMarketChangePercent, 2)}
                </DeltaText>
              </button>
            );
          })}
        </div>
      </div>
    </Panel>
  );
}

/**
 * A movers list as last answered; while a later load of it failed, dimmed and marked with its
 * time. Its count is "—" until a list has come, rather than a 0 that no answer said.
 */
function MoversTable({ label, held, onPick }: { label: string; held: HeldMovers; onPick: Pick }) {
  const items = held?.value ?? [];
  return (
    <Panel>
      <PanelHeader
        label={label}
        actions={
          <>
            {held?.stale && <StaleMark asOf={held.asOf} />}
            <span class="markets-count num">{held === undefined ? EM_DASH : items.length}</span>
          </>
        }
      />
      <DataTable
        class={staleClass(held?.stale ?? false)}
        head={
          <>
            <HeaderCell>Sym</HeaderCell>
            <HeaderCell>Name</HeaderCell>
            <HeaderCell numeric>Last</HeaderCell>
            <HeaderCell numeric>%</HeaderCell>
          </>
        }
      >
        {items.length === 0 ? (
          <tr>
            <td class="markets-empty movers-empty" colSpan={4}>
              Unavailable.
            </td>
          </tr>
        ) : (
          items.map((item, i) => (
            <TableRow key={`${item.symbol}-${i}`}>
              <BodyCell class="num movers-symbol">
                <button
                  type="button"
                  class="movers-symbol-button"
                  onClick={() => onPick(item.symbol)}
                >
                  {item.symbol}
                </button>
              </BodyCell>
              <BodyCell class="movers-name">
                <span class="movers-name-text ellipsis">{item.shortName ?? ""}</span>
              </BodyCell>
              <BodyCell numeric>{formatCurrency(item.regularMarketPrice, "USD")}</BodyCell>
              <BodyCell numeric>
                <DeltaText delta={item.regularMarketChangePercent}>
                  {formatSignedPercent(item.regularMarketChangePercent, 2)}
                </DeltaText>
              </BodyCell>
            </TableRow>
          ))
        )}
      </DataTable>
    </Panel>
  );
}

function SnapshotRow({
  member,
  quote,
  onPick,
}: {
  member: Member;
  quote: Quote | undefined;
  onPick: Pick;
}) {
  return (
    <li>
      <button type="button" class="snapshot-row" onClick={() => onPick(member.symbol)}>
        <span class="snapshot-name">
          <span class="snapshot-label">{member.label}</span>
          <span class="snapshot-symbol num">{member.symbol}</span>
        </span>
        <span class="snapshot-values">
          <DeltaText class="snapshot-price">{price(quote)}</DeltaText>
          <DeltaText class="snapshot-change" delta={quote?.regularMarketChangePercent}>
            {formatSignedPercent(quote?.regularMarketChangePercent, 2)}
          </DeltaText>
        </span>
      </button>
    </li>
  );
}

export function MarketsPage({
  onPickSymbol,
  onOpenNewsArticle,
  onOpenNews,
}: {
  onPickSymbol: Pick;
  onOpenNewsArticle: (uuid: string) => void;
  onOpenNews: () => void;
}) {
  // The quotes as last answered, kept through failed loads (dimmed and marked with their time)
  // rather than blanked, since a figure that vanishes reads as one the market changed.
  const [held, setHeld] = useState<Held<QuoteMap> | undefined>(undefined);
  const [movers, setMovers] = useState<Movers>({
    gainers: undefined,
    losers: undefined,
    actives: undefined,
  });
  const [news, setNews] = useState<NewsItem[]>([]);
  // Counts answered quote loads, so that the live mark pulses anew after each; null after a
  // failed one, until a load is answered again.
  const [answered, setAnswered] = useState<number | null>(0);
  // Counts the loads answered after a failed one: the source is asked again after each.
  const [recoveries, setRecoveries] = useState(0);
  const failedLast = useRef(false);
  const source = useMarketSource(recoveries);

  useLoad(
    () => fetchQuoteBatch(DASHBOARD_SYMBOLS),
    (answer) => {
      setHeld((prev) => holdAnswer(prev, answer && quoteMap(answer)));
      if (answer && failedLast.current) setRecoveries((count) => count + 1);
      failedLast.current = answer === undefined;
      setAnswered((count) => (answer ? (count ?? 0) + 1 : null));
    },
    [],
    { everyMs: QUOTES_INTERVAL_MS },
  );
  useLoad(
    () => Promise.all(MOVER_TYPES.map((type) => fetchMoverList(type, MOVERS_SHOWN))),
    ([gainers, losers, actives]) =>
      setMovers((prev) => ({
        gainers: holdAnswer(prev.gainers, gainers),
        losers: holdAnswer(prev.losers, losers),
        actives: holdAnswer(prev.actives, actives),
      })),
    [],
    { everyMs: MOVERS_INTERVAL_MS },
  );
  useLoad(() => fetchNews("stock market", NEWS_REQUESTED), setNews, []);

  const quotes = held?.value ?? NO_QUOTES;
  const stale = held?.stale ?? false;
  const sourceLabel = knownSourceName(source);
  const headlines = news.slice(0, NEWS_SHOWN);
  return (
    <div class="markets-page">
      <PageHeader
        title="Markets"
        subtitle={
          <>
            <span class="num">{todayText()}</span>
            <Separator />
            {sourceLabel === undefined ? "Delayed quotes" : `Delayed quotes — ${sourceLabel}`}
          </>
        }
        right={
          <div class="markets-status caption">
            <LiveMark answered={answered} />
            {stale && held && <StaleMark asOf={held.asOf} class="markets-stale" />}
            {source === "simulated" && <span class="markets-simulated">SIMULATED</span>}
            <Separator />
            <span class="num">{DASHBOARD_SYMBOLS.length} symbols</span>
          </div>
        }
      />

      <div class={staleClass(stale, "index-strip cell-grid")}>
        <div class="cell-grid-inner index-strip-tiles">
          {indexGroup.map((member) => (
            <IndexTile
              key={member.symbol}
              member={member}
              quote={quotes.get(member.symbol)}
              onPick={onPickSymbol}
            />
          ))}
        </div>
      </div>

      {instrumentPanelPairs.map((pair) => (
        <div class="markets-pair" key={pair[0].label}>
          {pair.map((panel) => (
            <InstrumentGroupPanel
              key={panel.label}
              {...panel}
              quotes={quotes}
              stale={stale}
              onPick={onPickSymbol}
            />
          ))}
        </div>
      ))}

      <Panel>
        <PanelHeader
          label="Sectors"
          actions={<span class="markets-sectors-note num">SPDR · day %</span>}
        />
        <div class={staleClass(stale)}>
          <HeatGrid
            onPick={onPickSymbol}
            cells={sectorGroup.map((member) => ({
              label: member.label,
              symbol: member.symbol,
              value: quotes.get(member.symbol)?.regularMarketChangePercent,
              sub: <span class="num">{member.symbol}</span>,
            }))}
          />
        </div>
      </Panel>

      <div class="markets-movers">
        <MoversTable label="Top gainers" held={movers.gainers} onPick={onPickSymbol} />
        <MoversTable label="Top losers" held={movers.losers} onPick={onPickSymbol} />
        <MoversTable label="Most active" held={movers.actives} onPick={onPickSymbol} />
      </div>

      <div class="markets-bottom">
        <Panel class="markets-news">
          <PanelHeader
            label="Market news"
            actions={
              <button type="button" class="markets-all-news" onClick={onOpenNews}>
                All →
              </button>
            }
          />
          <ul class="markets-list">
            {headlines.length === 0 ? (
              <li class="markets-empty news-empty">News unavailable.</li>
            ) : (
              headlines.map((item) => (
                <NewsRow key={item.uuid} item={item} onOpen={onOpenNewsArticle} />
              ))
            )}
          </ul>
          <PanelFooter>Source · {sourceLabel ?? EM_DASH}</PanelFooter>
        </Panel>

        <Panel class="markets-snapshot">
          <PanelHeader label="Snapshot · indices" />
          <ul class={staleClass(stale, "markets-list")}>
            {indexGroup.slice(0, 4).map((member) => (
              <SnapshotRow
                key={member.symbol}
                member={member}
                quote={quotes.get(member.symbol)}
                onPick={onPickSymbol}
              />
            ))}
          </ul>
          <PanelHeader label="Snapshot · crypto" class="markets-snapshot-second" />
          <ul class={staleClass(stale, "markets-list")}>
            {cryptoGroup.map((member) => (
              <SnapshotRow
                key={member.symbol}
                member={member}
                quote={quotes.get(member.symbol)}
                onPick={onPickSymbol}
              />
            ))}
          </ul>
        </Panel>
      </div>
    </div>
  );
}
