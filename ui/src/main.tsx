import { render } from "preact";
import { App } from "./App";
import "./styles.css";

const container = document.getElementById("app");
if (!container) throw new Error("#app container missing");
render(<App />, container);
