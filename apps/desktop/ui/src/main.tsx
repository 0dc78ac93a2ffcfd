import "@fontsource-variable/inter";
import "@fontsource-variable/quicksand";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

const root = document.getElementById("root");
if (!root) throw new Error("root element missing");
createRoot(root).render(
  <StrictMode>
    <div />
  </StrictMode>,
);
