import type { ComponentChildren, CSSProperties } from "preact";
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
}: {
  head: ComponentChildren;
  children?: ComponentChildren;
  class?: string;
}) {
  return (
    <div class={extra ? `data-table ${extra}` : "data-table"}>
      <table>
        <thead>
          <tr>{head}</tr>
        </thead>
        <tbody>{children}</tbody>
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
}: {
  children?: ComponentChildren;
  class?: string;
  title?: string;
}) {
  return (
    <tr class={extra ? `data-table-row ${extra}` : "data-table-row"} title={title}>
      {children}
    </tr>
  );
}
