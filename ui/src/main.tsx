import { render } from "preact";
import { App } from "./app";
import { startI18n } from "./i18n";
import "./styles.css";

// The start language is decided before the first display, so "set_locale" sends it.
startI18n();

const root = document.getElementById("root");
if (root) render(<App />, root);
