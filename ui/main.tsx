import "./theme.css";
import { render } from "preact";
import { AppShell } from "./AppShell";

const root = document.getElementById("root");
if (root) render(<AppShell />, root);
