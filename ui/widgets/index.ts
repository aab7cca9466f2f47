export { Panel, PanelHeader, PanelFooter } from "./Panel";
export { PageHeader } from "./PageHeader";
export { DeltaText } from "./DeltaText";
export { ChangeText } from "./ChangeText";
export { HeatGrid, heatTint, type HeatCell } from "./HeatGrid";
export { RangeBar, rangePosition } from "./RangeBar";
export { StatList, type StatItem } from "./StatList";
export { DataTable, HeaderCell, BodyCell, TableRow } from "./DataTable";
export { deltaColor, isPresent, type Maybe } from "./delta";
