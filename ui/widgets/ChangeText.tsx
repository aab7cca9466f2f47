import { formatSignedNumber, formatSignedPercent } from "../../core/format";
import { deltaColor, isPresent, type Maybe } from "./delta";
import "./ChangeText.css";

function finite(x: Maybe<number>): x is number {
  return typeof x === "number" && Number.isFinite(x);
}

export function ChangeText({ value, pct }: { value?: Maybe<number>; pct?: Maybe<number> }) {
  // The colour follows the first number given, even when that one cannot be shown.
  const basis = isPresent(value) ? value : isPresent(pct) ? pct : 0;
  const showValue = finite(value);
  const showPct = finite(pct);
  return (
    <span class="change-text num" style={{ color: deltaColor(basis) }}>
      {showValue && <span>{formatSignedNumber(value, 2)}</span>}
      {showPct && <span class="change-text-pct">({formatSignedPercent(pct, 2)})</span>}
      {!showValue && !showPct && <span>—</span>}
    </span>
  );
}
