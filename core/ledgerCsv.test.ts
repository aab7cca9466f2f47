import { describe, expect, it } from "vitest";
import type { Transaction } from "./ledger";
import {
  checkRows,
  csvNumber,
  decodeCsv,
  detectDateFormats,
  detectDecimalComma,
  detectDelimiter,
  guessMapping,
  MAX_CSV_BYTES,
  ownFormatMapping,
  parseCsvDate,
  parseCsvNumber,
  readCsv,
  readCsvFile,
  writeLedgerCsv,
  type ColumnMapping,
  type CsvFailure,
  type CsvTable,
} from "./ledgerCsv";

const utf8 = (text: string) => new TextEncoder().encode(text);
const NOW = new Date("2024-06-15T12:00:00Z");

function table(text: string, delimiter?: "," | ";" | "\t"): CsvTable {
  const read = readCsv(text, delimiter);
  if ("error" in read) throw new Error(read.error);
  return read;
}

function failure(read: CsvTable | CsvFailure | string): string {
  if (typeof read === "object" && "error" in read) return read.error;
  throw new Error("the file was read");
}

describe("reading CSV text", () => {
  it.each([
    ["comma", "date,symbol,quantity\n2024-01-02,AAPL,10\n", ","],
    ["semicolon", "date;symbol;quantity\n2024-01-02;AAPL;10,5\n", ";"],
    ["tab", "date\tsymbol\tquantity\n2024-01-02\tAAPL\t10\n", "\t"],
    ["semicolon with decimal commas in every cell", "a;b;c\n1,5;2,5;3,5\n4,5;5,5;6,5\n", ";"],
    ["comma with quoted amounts holding semicolons", 'a,b\n"x;y",1\n"z;w",2\n', ","],
  ])("detects the %s delimiter", (_name, text, delimiter) => {
    expect(detectDelimiter(text)).toBe(delimiter);
    expect(table(text).delimiter).toBe(delimiter);
  });

  it("splits at a delimiter the user chose instead of the one detected", () => {
    const text = "name;note\nAAPL,x;first\n";
    expect(table(text).header).toEqual(["name", "note"]);
    expect(table(text, ",").header).toEqual(["name;note"]);
    expect(table(text, ",").rows[0].cells).toEqual(["AAPL", "x;first"]);
  });

  it.each([
    ["a delimiter inside quotes", 'a,b\n"1,5",x\n', ["1,5", "x"]],
    ["doubled quotes", 'a,b\n"say ""hi""",x\n', ['say "hi"', "x"]],
    ["a line break inside quotes", 'a,b\r\n"two\r\nlines",x\r\n', ["two\nlines", "x"]],
    ["an empty quoted field", 'a,b\n"",x\n', ["", "x"]],
    ["spaces kept inside quotes", 'a,b\n"  padded ",x\n', ["  padded ", "x"]],
  ])("reads %s", (_name, text, cells) => {
    expect(table(text).rows[0].cells).toEqual(cells);
  });

  it.each([
    ["LF", "h\n1\n2\n\n3\n"],
    ["CRLF", "h\r\n1\r\n2\r\n\r\n3\r\n"],
    ["bare CR", "h\r1\r2\r\r3\r"],
    ["no line break at the end", "h\n1\n2\n\n3"],
    ["mixed line breaks", "h\r\n1\n2\r\n\r3"],
  ])("numbers the lines of %s files as the file does, blank lines skipped", (_name, text) => {
    expect(table(text, ",").rows.map((row) => [row.line, row.cells[0]])).toEqual([
      [2, "1"],
      [3, "2"],
      [5, "3"],
    ]);
  });

  it("counts a record's line where it starts, past quoted line breaks before it", () => {
    const rows = table('a,b\n"one\ntwo\nthree",1\n,\nlast,2\n').rows;
    expect(rows.map((row) => row.line)).toEqual([2, 6]);
  });

  it.each([
    ["an empty file", "", "The file is empty."],
    ["only blank lines", "\n\n,,\n", "The file is empty."],
    ["a header alone", "date,symbol\n", "The file has a header row and no transactions."],
    [
      "an unclosed quote",
      'a,b\n1,2\n3,"open\n4,5\n',
      "Line 3: a quoted field is not closed, so the rest of the file cannot be read.",
    ],
  ])("refuses %s", (_name, text, message) => {
    expect(failure(readCsv(text))).toBe(message);
  });

  it("refuses 100,000 rows with their count, and takes 20,000", () => {
    const rows = (count: number) => `date,symbol\n${"2024-01-02,AAPL\n".repeat(count)}`;
    expect(failure(readCsv(rows(100_000)))).toBe(
      "The file has 100,000 rows; an import takes at most 20,000. Split it and import the parts one by one.",
    );
    expect(table(rows(20_000)).rows).toHaveLength(20_000);
  });
});

describe("the bytes of a file", () => {
  it.each([
    ["plain UTF-8", utf8("date,note\n2024-01-02,café\n")],
    ["UTF-8 with a byte-order mark", utf8("\uFEFFdate,note\n2024-01-02,café\n")],
  ])("reads %s", (_name, bytes) => {
    const text = decodeCsv(bytes);
    expect(text).toBe("date,note\n2024-01-02,café\n");
    expect(table(text as string).header[0]).toBe("date");
  });

  it("leaves no byte-order mark on the first header name, whoever took it off", () => {
    expect(table("\uFEFFdate,symbol\n2024-01-02,AAPL\n").header).toEqual(["date", "symbol"]);
  });

  it.each([
    ["Windows-1252", Uint8Array.from([0x64, 0x61, 0x74, 0x65, 0x0a, 0x63, 0x61, 0x66, 0xe9, 0x0a])],
    ["a truncated UTF-8 sequence", Uint8Array.from([0x61, 0x0a, 0xe2, 0x82])],
  ])("refuses %s with the encoding named", (_name, bytes) => {
    expect(failure(decodeCsv(bytes))).toMatch(
      /^The file is not UTF-8 text; .*Save it as CSV in UTF-8/,
    );
  });

  it("refuses UTF-16 by its byte-order mark", () => {
    expect(failure(decodeCsv(Uint8Array.from([0xff, 0xfe, 0x61, 0x00])))).toBe(
      "The file is in UTF-16. Save it as CSV in UTF-8 and choose it again.",
    );
  });

  it("refuses a file of 50 MB by its size, before reading it", async () => {
    const file = new Blob([new Uint8Array(50 * 1024 * 1024)]);
    let read = false;
    Object.defineProperty(file, "arrayBuffer", { value: () => ((read = true), Promise.reject()) });
    expect(failure(await readCsvFile(file))).toBe(
      "The file is 50 MB; a file to import may be at most 16 MB. Split it and import the parts one by one.",
    );
    expect(read).toBe(false);
    expect(failure(decodeCsv(new Uint8Array(MAX_CSV_BYTES + 1)))).toMatch(/at most 16 MB/);
    expect(await readCsvFile(new Blob([utf8("a\n1\n")]))).toBe("a\n1\n");
  });
});

describe("numbers and dates as written", () => {
  it.each([
    ["12", ".", 12],
    ["12.5", ".", 12.5],
    ["-0.25", ".", -0.25],
    [".5", ".", 0.5],
    ["1,234.56", ".", 1234.56],
    ["1 234.56", ".", 1234.56],
    ["12,5", ",", 12.5],
    ["1.234,56", ",", 1234.56],
    ["1\u00a0234,56", ",", 1234.56],
    ["1'234,5", ",", 1234.5],
    [" 7 ", ",", 7],
    ["12,5", ".", undefined],
    ["1.234,56", ".", undefined],
    ["1,23", ".", undefined],
    ["12 USD", ".", undefined],
    ["$12", ".", undefined],
    ["1e3", ".", undefined],
    ["", ".", undefined],
  ] as const)("%j with a decimal %j is %j", (text, decimal, value) => {
    expect(parseCsvNumber(text, decimal)).toBe(value);
  });

  it.each([
    [["12,5", "3"], true],
    [["1.234,56"], true],
    [["12.5", "3"], false],
    [["1,234"], false],
    [["12,5", "12.5"], false],
    [["10", ""], false],
  ])("%j uses a decimal comma: %j", (cells, comma) => {
    expect(detectDecimalComma(cells)).toBe(comma);
  });

  it.each([
    ["2024-01-02", "YYYY-MM-DD", "2024-01-02"],
    ["2024-1-2", "YYYY-MM-DD", "2024-01-02"],
    ["2024-01-02T15:30:00Z", "YYYY-MM-DD", "2024-01-02"],
    ["02.01.2024", "DD.MM.YYYY", "2024-01-02"],
    ["2.1.2024 09:00", "DD.MM.YYYY", "2024-01-02"],
    ["02/01/2024", "DD/MM/YYYY", "2024-01-02"],
    ["02/01/2024", "MM/DD/YYYY", "2024-02-01"],
    ["29.02.2024", "DD.MM.YYYY", "2024-02-29"],
    ["29.02.2023", "DD.MM.YYYY", undefined],
    ["2024-13-01", "YYYY-MM-DD", undefined],
    ["13/25/2024", "MM/DD/YYYY", undefined],
    ["02.01.2024", "YYYY-MM-DD", undefined],
    ["yesterday", "YYYY-MM-DD", undefined],
  ] as const)("%j written %s is %j", (text, format, date) => {
    expect(parseCsvDate(text, format)).toBe(date);
  });

  it.each([
    [["2024-01-02", "2024-02-28"], ["YYYY-MM-DD"]],
    [
      ["02/01/2024", "03/04/2024"],
      ["DD/MM/YYYY", "MM/DD/YYYY"],
    ],
    [["25/01/2024", "03/04/2024"], ["DD/MM/YYYY"]],
    [["01/25/2024", "03/04/2024"], ["MM/DD/YYYY"]],
    [["02.01.2024", "31.04.2024", "05.01.2024", "2024-01-02"], ["DD.MM.YYYY"]],
    [["yesterday", ""], []],
  ])("%j fit %j", (cells, formats) => {
    expect(detectDateFormats(cells)).toEqual(formats);
  });
});

const OWN = "date,type,symbol,quantity,price,fee,amount,ratio,currency,note\r\n";

describe("checking rows", () => {
  const own = (rows: string) => {
    const read = table(OWN + rows);
    const mapping = ownFormatMapping(read.header);
    if (!mapping) throw new Error("not the own format");
    return checkRows(read, mapping, NOW);
  };

  it("takes every type of the program's own format", () => {
    const checked = own(
      [
        "2024-01-02,buy,aapl,10,185.5,1,,,usd,first lot",
        "2024-03-01,Sell,AAPL,4,190.25,,,,USD,",
        "2024-03-15,dividend,AAPL,6,0.24,0,,,USD,",
        "2024-04-01,dividend,MSFT,,,0,12.5,,USD,total",
        "2024-06-10,split,NVDA,,,0,,10,USD,",
        '2024-06-16,fee,AAPL,,,0,2,,USD,"custody, yearly"',
      ].join("\r\n"),
    );
    expect(checked.bad).toEqual([]);
    expect(checked.transactions.map((row) => row.line)).toEqual([2, 3, 4, 5, 6, 7]);
    expect(checked.transactions.map((row) => row.transaction)).toEqual([
      {
        type: "buy",
        date: "2024-01-02",
        symbol: "AAPL",
        quantity: 10,
        price: 185.5,
        fee: 1,
        currency: "USD",
        note: "first lot",
      },
      {
        type: "sell",
        date: "2024-03-01",
        symbol: "AAPL",
        quantity: 4,
        price: 190.25,
        currency: "USD",
      },
      {
        type: "dividend",
        date: "2024-03-15",
        symbol: "AAPL",
        quantity: 6,
        price: 0.24,
        fee: 0,
        currency: "USD",
      },
      {
        type: "dividend",
        date: "2024-04-01",
        symbol: "MSFT",
        amount: 12.5,
        fee: 0,
        currency: "USD",
        note: "total",
      },
      { type: "split", date: "2024-06-10", symbol: "NVDA", ratio: 10, fee: 0, currency: "USD" },
      {
        type: "fee",
        date: "2024-06-16",
        symbol: "AAPL",
        amount: 2,
        fee: 0,
        currency: "USD",
        note: "custody, yearly",
      },
    ]);
  });

  it("lists every bad row with its line and reason, and keeps the good ones", () => {
    const checked = own(
      [
        "2024-01-02,buy,AAPL,0,100,,,,USD,",
        "2024-01-02,buy,AAPL,-5,100,,,,USD,",
        "2024-01-02,gift,AAPL,1,100,,,,USD,",
        "2024-06-17,buy,AAPL,1,100,,,,USD,",
        "2024-06-16,buy,AAPL,1,100,,,,USD,",
        "02/01/2024,buy,AAPL,1,100,,,,USD,",
        "2024-01-02,split,AAPL,,,,,0,USD,",
        "2024-01-02,buy,AAPL,1,100,,,,US,",
        "2024-01-02,buy,AAPL,1,100,,,,EURO,",
        "2024-01-02,buy,A B,1,100,,,,USD,",
        '2024-01-02,buy,AAPL,1,"12,5",,,,USD,',
        "2024-01-02,buy,AAPL,1,,,,,USD,",
        "2024-01-02,buy,AAPL,1,100,-1,,,USD,",
        "2024-01-02,dividend,AAPL,,,,,,USD,",
        "2024-01-02,fee,AAPL,,,,,,USD,",
        ",buy,AAPL,1,100,,,,USD,",
        "2024-01-02,buy,AAPL,1,100,,,,USD,x,surplus",
        `2024-01-02,buy,AAPL,1,100,,,,USD,${"n".repeat(501)}`,
      ].join("\n"),
    );
    expect(checked.transactions.map((row) => row.line)).toEqual([6]);
    expect(checked.bad).toEqual([
      { line: 2, reason: "quantity must be greater than 0" },
      { line: 3, reason: "quantity must be greater than 0" },
      { line: 4, reason: 'type "gift" is not one of buy, sell, dividend, split, fee' },
      { line: 5, reason: "date must not be in the future" },
      { line: 7, reason: 'date "02/01/2024" is not a date written YYYY-MM-DD' },
      { line: 8, reason: "ratio must be greater than 0" },
      { line: 9, reason: 'currency "US" is not a three-letter code such as USD' },
      { line: 10, reason: 'currency "EURO" is not a three-letter code such as USD' },
      { line: 11, reason: 'symbol "A B" is not a valid symbol' },
      { line: 12, reason: 'price "12,5" is not a number written with a decimal point' },
      { line: 13, reason: "price is required" },
      { line: 14, reason: "fee must be 0 or more" },
      { line: 15, reason: "a dividend needs its amount, or its quantity and price per share" },
      { line: 16, reason: "amount is required" },
      { line: 17, reason: "date is required" },
      { line: 18, reason: "the row has 11 fields, the header 10" },
      { line: 19, reason: "note must be at most 500 characters" },
    ]);
  });

  it("maps a broker's semicolon file with decimal commas and day-first dates", () => {
    const text = [
      "\uFEFFDatum;Action;Ticker;Shares;Price;Commission;Currency;Description",
      "02.01.2024;Bought;sap.de;10;150,25;4,90;EUR;first",
      "15.03.2024;Sold;SAP.DE;4;1.160,50;4,90;EUR;",
      "31.04.2024;Bought;SAP.DE;1;1;;EUR;",
      "01.05.2024;Transfer;SAP.DE;1;1;;EUR;",
    ].join("\r\n");
    const read = table(decodeCsv(utf8(text)) as string);
    expect(read.delimiter).toBe(";");
    const mapping = guessMapping(read);
    expect(mapping).toEqual({
      columns: { date: 0, type: 1, symbol: 2, quantity: 3, price: 4, fee: 5, currency: 6, note: 7 },
      dateFormat: "DD.MM.YYYY",
      decimal: ",",
    });
    const checked = checkRows(read, mapping, NOW);
    expect(checked.transactions.map((row) => row.transaction)).toEqual([
      {
        type: "buy",
        date: "2024-01-02",
        symbol: "SAP.DE",
        quantity: 10,
        price: 150.25,
        fee: 4.9,
        currency: "EUR",
        note: "first",
      },
      {
        type: "sell",
        date: "2024-03-15",
        symbol: "SAP.DE",
        quantity: 4,
        price: 1160.5,
        fee: 4.9,
        currency: "EUR",
      },
    ]);
    expect(checked.bad).toEqual([
      { line: 4, reason: 'date "31.04.2024" is not a date written DD.MM.YYYY' },
      { line: 5, reason: 'type "Transfer" is not one of buy, sell, dividend, split, fee' },
    ]);
  });

  it("fills a type and currency the file lacks from the mapping", () => {
    const read = table("Trade Date\tSymbol\tQty\tPrice\n01/25/2024\tMSFT\t2\t400\n");
    const mapping: ColumnMapping = guessMapping(read);
    expect(mapping).toMatchObject({
      dateFormat: "MM/DD/YYYY",
      defaultType: "buy",
      defaultCurrency: "USD",
    });
    expect(checkRows(read, { ...mapping, defaultCurrency: "CAD" }, NOW).transactions).toEqual([
      {
        line: 2,
        transaction: {
          type: "buy",
          date: "2024-01-25",
          symbol: "MSFT",
          quantity: 2,
          price: 400,
          currency: "CAD",
        },
      },
    ]);
  });
});

describe("writing the program's format", () => {
  const stored = (fields: Partial<Transaction>): Transaction => ({
    id: 1,
    portfolioId: 1,
    type: "buy",
    date: "2024-01-02",
    symbol: "AAPL",
    quantity: 0,
    price: 0,
    fee: 0,
    amount: 0,
    ratio: 0,
    currency: "USD",
    ...fields,
  });
  const ledger: Transaction[] = [
    stored({ quantity: 10, price: 185.5, fee: 1, note: "first lot" }),
    stored({ type: "sell", date: "2024-03-01", quantity: 1 / 3, price: 0.1 + 0.2 }),
    stored({ type: "dividend", date: "2024-03-15", quantity: 6, price: 0.24, amount: 1.44 }),
    stored({ type: "dividend", date: "2024-04-01", symbol: "MSFT", amount: 12.5 }),
    stored({ type: "split", date: "2024-06-10", symbol: "NVDA", ratio: 10 }),
    stored({ type: "fee", date: "2024-06-11", amount: 2, note: 'says "hi", twice\nover lines' }),
    stored({ date: "2024-06-12", quantity: 1e-7, price: 123456789012, note: "=HYPERLINK(1)" }),
  ];

  it("writes one header row, ISO dates, dot decimals and only the fields of each type", () => {
    expect(writeLedgerCsv(ledger)).toBe(
      OWN +
        [
          "2024-01-02,buy,AAPL,10,185.5,1,,,USD,first lot",
          "2024-03-01,sell,AAPL,0.3333333333333333,0.30000000000000004,0,,,USD,",
          "2024-03-15,dividend,AAPL,6,0.24,0,,,USD,",
          "2024-04-01,dividend,MSFT,,,0,12.5,,USD,",
          "2024-06-10,split,NVDA,,,0,,10,USD,",
          '2024-06-11,fee,AAPL,,,0,2,,USD,"says ""hi"", twice\nover lines"',
          '2024-06-12,buy,AAPL,0.0000001,123456789012,0,,,USD,"\'=HYPERLINK(1)"',
        ].join("\r\n") +
        "\r\n",
    );
  });

  it("writes the header alone for an empty ledger", () => {
    expect(writeLedgerCsv([])).toBe(OWN);
  });

  it("reads back what it writes, every figure the same", () => {
    const read = table(writeLedgerCsv(ledger));
    const mapping = ownFormatMapping(read.header);
    expect(mapping).toBeDefined();
    const checked = checkRows(read, mapping as ColumnMapping, NOW);
    expect(checked.bad).toEqual([]);
    const back = checked.transactions.map((row) => row.transaction);
    expect(back.map((t) => [t.type, t.quantity, t.price, t.amount, t.ratio, t.note])).toEqual([
      ["buy", 10, 185.5, undefined, undefined, "first lot"],
      ["sell", 1 / 3, 0.1 + 0.2, undefined, undefined, undefined],
      ["dividend", 6, 0.24, undefined, undefined, undefined],
      ["dividend", undefined, undefined, 12.5, undefined, undefined],
      ["split", undefined, undefined, undefined, 10, undefined],
      ["fee", undefined, undefined, 2, undefined, 'says "hi", twice\nover lines'],
      ["buy", 1e-7, 123456789012, undefined, undefined, "=HYPERLINK(1)"],
    ]);
  });

  it.each([
    [0, "0"],
    [1.5, "1.5"],
    [1e-7, "0.0000001"],
    [1.2345e-10, "0.00000000012345"],
    [1e21, "1000000000000000000000"],
  ])("writes %d as %s", (value, text) => {
    expect(csvNumber(value)).toBe(text);
    expect(Number(text)).toBe(value);
  });
});
