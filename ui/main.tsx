import "./theme.css";
import { render } from "preact";
import { AppShell } from "./AppShell";
import { startAppearance } from "./appearance";

startAppearance();
const root = document.getElementById("root");
if (root) render(<AppShell />, root);
