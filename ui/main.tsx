import "./theme.css";
import { render } from "preact";

function Placeholder() {
  return <main>Tarnvale</main>;
}

const root = document.getElementById("root");
if (root) render(<Placeholder />, root);
