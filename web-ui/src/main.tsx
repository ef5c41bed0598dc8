import { render } from "preact";
import { App } from "./app";
import { readBoot } from "./lib/boot";
import { connect } from "./lib/live";
import "./styles.css";

const root = document.getElementById("app");
if (root) {
  render(<App boot={readBoot()} />, root);
  connect();
}
