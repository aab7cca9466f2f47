// The dashboard's symbols as the markets page itself defines them.
export { DASHBOARD_SYMBOLS } from "../ui/pages/marketGroups";
