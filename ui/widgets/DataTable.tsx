import type { ComponentChildren, CSSProperties, Ref } from "preact";
import "./DataTable.css";

type CellProps = {
  children?: ComponentChildren;
  numeric?: boolean;
  class?: string;
  style?: CSSProperties;
  colSpan?: number;
};

function cellClass(base: string, numeric: boolean | undefined, extra: string | undefined): string {
  return [base, numeric ? `${base}-numeric num` : "", extra ?? ""].filter(Boolean).join(" ");
}

/** A table in the shared look: `head` is the header row's cells, `children` the body rows. */
export function DataTable({
  head,
  children,
  class: extra,
  rowCount,
  bodyRef,
}: {
  head: ComponentChildren;
  children?: ComponentChildren;
  class?: string;
  /** The rows of the whole table, header row included, when the body holds only some of them. */
  rowCount?: number;
  bodyRef?: Ref<HTMLTableSectionElement>;
}) {
  return (
    <div class={extra ? `data-table ${extra}` : "data-table"}>
      <table aria-rowcount={rowCount}>
        <thead>
          <tr>{head}</tr>
        </thead>
        <tbody ref={bodyRef}>{children}</tbody>
      </table>
    </div>
  );
}

/** A header cell; numeric columns are right-aligned, but the caption keeps the label style. */
export function HeaderCell({ children, numeric, class: extra, style, colSpan }: CellProps) {
  const classes = ["data-table-head", numeric ? "data-table-head-numeric" : "", extra ?? ""]
    .filter(Boolean)
    .join(" ");
  return (
    <th class={classes} style={style} colSpan={colSpan}>
      {children}
    </th>
  );
}

export function BodyCell({ children, numeric, class: extra, style, colSpan }: CellProps) {
  return (
    <td class={cellClass("data-table-cell", numeric, extra)} style={style} colSpan={colSpan}>
      {children}
    </td>
  );
}

export function TableRow({
  children,
  class: extra,
  title,
  rowIndex,
}: {
  children?: ComponentChildren;
  class?: string;
  title?: string;
  /** The row's place in the whole table, counted from 1 at the header row. */
  rowIndex?: number;
}) {
  return (
    <tr
      class={extra ? `data-table-row ${extra}` : "data-table-row"}
      title={title}
      aria-rowindex={rowIndex}
    >
      {children}
    </tr>
  );
}
