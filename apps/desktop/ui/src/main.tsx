import "@fontsource-variable/inter";
import "@fontsource-variable/quicksand";
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot, isPopover } from "./AppRoot";
import { injectKeyframes } from "./theme";

declare const __QUON_DEMO__: boolean;

async function start() {
  const popover = isPopover(window.location.search);
  if (popover) {
    for (const el of [document.documentElement, document.body, document.getElementById("root")]) {
      if (el) el.style.background = "transparent";
    }
  }
  let page: ReactNode = <AppRoot popover={popover} />;
  // The demo back end and its gallery exist only in the demo bundle: the constant removes them from the
  // shipped one.
  if (__QUON_DEMO__) {
    const { installDemo } = await import("./demo");
    installDemo();
    if (new URLSearchParams(window.location.search).get("view") === "gallery") {
      const { Gallery } = await import("./gallery");
      page = <Gallery />;
    }
  }
  injectKeyframes();
  const root = document.getElementById("root");
  if (!root) throw new Error("root element missing");
  createRoot(root).render(<StrictMode>{page}</StrictMode>);
}

void start();
