// The dashboard's instruments, apart from the page so that benchmarks can read them without
// building it.

export type Member = { symbol: string; label: string };

export const indexGroup: readonly Member[] = [
  { symbol: "^GSPC", label: "S&P 500" },
  { symbol: "^IXIC", label: "Nasdaq" },
  { symbol: "^DJI", label: "Dow Jones" },
  { symbol: "^RUT", label: "Russell 2K" },
  { symbol: "^VIX", label: "VIX" },
  { symbol: "^FTSE", label: "FTSE 100" },
  { symbol: "^N225", label: "Nikkei" },
  { symbol: "^HSI", label: "Hang Seng" },
];

export const commodityGroup: readonly Member[] = [
  { symbol: "CL=F", label: "WTI Crude" },
  { symbol: "BZ=F", label: "Brent" },
  { symbol: "NG=F", label: "Nat Gas" },
  { symbol: "GC=F", label: "Gold" },
  { symbol: "SI=F", label: "Silver" },
  { symbol: "HG=F", label: "Copper" },
];

export const currencyGroup: readonly Member[] = [
  { symbol: "DX-Y.NYB", label: "DXY" },
  { symbol: "EURUSD=X", label: "EUR/USD" },
  { symbol: "USDJPY=X", label: "USD/JPY" },
  { symbol: "GBPUSD=X", label: "GBP/USD" },
  { symbol: "USDCAD=X", label: "USD/CAD" },
  { symbol: "AUDUSD=X", label: "AUD/USD" },
];

export const treasuryGroup: readonly Member[] = [
  { symbol: "^IRX", label: "13W" },
  { symbol: "^FVX", label: "5Y" },
  { symbol: "^TNX", label: "10Y" },
  { symbol: "^TYX", label: "30Y" },
];

export const cryptoGroup: readonly Member[] = [
  { symbol: "BTC-USD", label: "Bitcoin" },
  { symbol: "ETH-USD", label: "Ethereum" },
  { symbol: "SOL-USD", label: "Solana" },
  { symbol: "DOGE-USD", label: "Doge" },
];

export const sectorGroup: readonly Member[] = [
  { symbol: "XLK", label: "Tech" },
  { symbol: "XLF", label: "Financials" },
  { symbol: "XLV", label: "Health" },
  { symbol: "XLE", label: "Energy" },
  { symbol: "XLI", label: "Industrial" },
  { symbol: "XLY", label: "Cons. Disc." },
  { symbol: "XLP", label: "Cons. Stap." },
  { symbol: "XLU", label: "Utilities" },
  { symbol: "XLB", label: "Materials" },
  { symbol: "XLRE", label: "Real Estate" },
  { symbol: "XLC", label: "Comm." },
];

/** One instrument panel: its caption, members and the text after each level. */
export type InstrumentPanel = { label: string; group: readonly Member[]; suffix?: string };

/** The instrument panels, two to a row, in the order the page shows them. */
export const instrumentPanelPairs: readonly (readonly [InstrumentPanel, InstrumentPanel])[] = [
  [
    { label: "Treasuries", group: treasuryGroup, suffix: "%" },
    { label: "Currencies", group: currencyGroup },
  ],
  [
    { label: "Commodities", group: commodityGroup },
    { label: "Crypto", group: cryptoGroup },
  ],
];

/** Every group in the order of the batch request. */
export const DASHBOARD_SYMBOLS: readonly string[] = [
  indexGroup,
  commodityGroup,
  currencyGroup,
  treasuryGroup,
  cryptoGroup,
  sectorGroup,
].flatMap((group) => group.map((member) => member.symbol));
