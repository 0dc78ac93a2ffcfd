// The UI's look: colour and font tokens, the glass surface, the style text with keyframes and interaction
// classes (added once per page), the icon table and the button sizes.
import type { CSSProperties } from "react";

export const theme = {
  elevated: "rgba(20,20,27,0.90)",
  hair: "rgba(255,255,255,0.14)",
  hair2: "rgba(255,255,255,0.07)",
  amber: "#FFB454",
  cyan: "#4ECDC4",
  red: "#FF7B72",
  text: "rgba(255,255,255,0.94)",
  dim: "rgba(255,255,255,0.55)",
  faint: "rgba(255,255,255,0.32)",
  font: "'Inter Variable', -apple-system, BlinkMacSystemFont, system-ui, sans-serif",
} as const;

export const glassSurface: CSSProperties = {
  background: theme.elevated,
  border: `0.5px solid ${theme.hair}`,
  backdropFilter: "blur(30px) saturate(140%)",
  WebkitBackdropFilter: "blur(30px) saturate(140%)",
};

export const kitStyles = `
@keyframes qnpulse { 0% { transform: scale(0.8); opacity: 0.5; } 70% { transform: scale(2.4); opacity: 0; } 100% { transform: scale(2.4); opacity: 0; } }
@keyframes qnflyin { from { opacity: 0; transform: translateY(14px) scale(0.96); } to { opacity: 1; transform: none; } }
@keyframes qnspin { to { transform: rotate(360deg); } }
@keyframes qndash { to { stroke-dashoffset: -20; } }
@keyframes qndraw { to { stroke-dashoffset: 0; } }
@keyframes qnhalo { from { transform: scale(1); opacity: 0.55; } to { transform: scale(1.32); opacity: 0; } }
@keyframes qnpop { 0% { transform: scale(0.6); opacity: 0; } 60% { transform: scale(1.08); opacity: 1; } 100% { transform: scale(1); opacity: 1; } }
@keyframes qnfade { from { opacity: 0; } to { opacity: 1; } }
@keyframes qnsheet { from { opacity: 0; transform: translateY(12px) scale(0.98); } to { opacity: 1; transform: none; } }
.qn-scroll::-webkit-scrollbar { width: 8px; height: 8px; }
.qn-scroll::-webkit-scrollbar-thumb { background: rgba(255,255,255,.14); border-radius: 8px; border: 2px solid transparent; background-clip: padding-box; }
.qn-scroll::-webkit-scrollbar-track, .qn-scroll::-webkit-scrollbar-corner { background: transparent; }
@supports (scrollbar-width: thin) { .qn-scroll { scrollbar-width: thin; scrollbar-color: rgba(255,255,255,.14) transparent; } }
.qn-btn { transition: filter .15s, transform .12s, background .18s, border-color .18s, color .18s, box-shadow .2s, opacity .2s; }
.qn-btn:active:not(:disabled) { transform: scale(0.97); }
.qn-btn:disabled { cursor: default !important; opacity: 0.42; }
.qn-btn:focus-visible, .qn-focus:focus-visible { outline: 2px solid rgba(255,180,84,.75); outline-offset: 2px; }
.qn-b-primary { background: #FFB454; color: #0A0A0F; box-shadow: 0 8px 26px rgba(255,180,84,.28), inset 0 1px 0 rgba(255,255,255,.35); }
.qn-b-primary:hover:not(:disabled) { filter: brightness(1.07); }
.qn-b-glass { background: rgba(255,255,255,.07); color: rgba(255,255,255,.94); border: 0.5px solid rgba(255,255,255,.14) !important; }
.qn-b-glass:hover:not(:disabled) { background: rgba(255,255,255,.11); }
.qn-b-ghost { background: transparent; color: rgba(255,255,255,.55); }
.qn-b-ghost:hover:not(:disabled) { background: rgba(255,255,255,.06); color: rgba(255,255,255,.94); }
.qn-card { transition: transform .22s cubic-bezier(.3,.7,.3,1), border-color .2s, background .2s; }
.qn-card:hover { transform: translateY(-2px) !important; border-color: rgba(255,255,255,.16) !important; }
.qn-reveal { opacity: 0.4; transition: opacity .15s, background .15s; }
.qn-card:hover .qn-reveal, .qn-reveal:focus-visible { opacity: 1; }
.qn-reveal:hover { background: rgba(255,255,255,.16) !important; }
.qn-add { transition: border-color .2s, background .2s, color .2s; }
.qn-add:hover:not(:disabled) { border-color: rgba(255,180,84,.55) !important; background: rgba(255,180,84,.05) !important; color: rgba(255,255,255,.94) !important; }
.qn-add:hover:not(:disabled) .qn-add-plus { background: rgba(255,180,84,.16) !important; color: #FFB454 !important; }
.qn-select { position: absolute; inset: 0; width: 100%; height: 100%; opacity: 0; cursor: pointer; font: inherit; appearance: none; -webkit-appearance: none; }
.qn-pick { transition: background .15s, border-color .15s; }
.qn-pick:hover, .qn-pick:focus-within { background: rgba(255,255,255,.09) !important; border-color: rgba(255,255,255,.14) !important; }
@media (prefers-reduced-motion: reduce) {
  *, *::before, *::after { animation-duration: 0.001ms !important; animation-iteration-count: 1 !important; transition-duration: 0.001ms !important; }
}
`;

// Adds the style text to the page once. The element carries the nonce of the page's own style element, which
// the served policy requires of every style element.
export function injectKeyframes(): void {
  if (typeof document === "undefined" || document.getElementById("qn-keyframes")) return;
  const style = document.createElement("style");
  style.id = "qn-keyframes";
  const own = document.querySelector<HTMLStyleElement>("style[nonce]");
  const nonce = own?.nonce || own?.getAttribute("nonce") || "";
  if (nonce) style.nonce = nonce;
  style.textContent = kitStyles;
  document.head.appendChild(style);
}

export const iconPaths: Record<string, string> = {
  glasses: "M2 12a4 4 0 1 0 8 0a4 4 0 1 0-8 0M14 12a4 4 0 1 0 8 0a4 4 0 1 0-8 0M10 11.5c1.2-1 2.8-1 4 0M2.3 10.5 1 7M21.7 10.5 23 7",
  monitor: "M3 5h18v11H3zM8 20h8M12 16v4",
  window: "M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2zM3 9h18M6 6.5h.01M8.5 6.5h.01",
  phone: "M8 2h8a2 2 0 0 1 2 2v16a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zM10.5 19h3",
  gear: "M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6M12 5a7 7 0 1 0 0 14a7 7 0 1 0 0-14M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1",
  refresh: "M20 11a8 8 0 0 0-14.9-3M4 13a8 8 0 0 0 14.9 3M5 3v5h5M19 21v-5h-5",
  sun: "M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4",
  recenter: "M12 4a8 8 0 1 0 0 16a8 8 0 1 0 0-16M12 1v6M12 17v6M1 12h6M17 12h6M12 12h.01",
  check: "M5 12.5l4.5 4.5L19 7.5",
  chevD: "M6 9l6 6 6-6",
  plus: "M12 5v14M5 12h14",
  minus: "M5 12h14",
  info: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M12 11v5M12 7.5h.01",
  power: "M12 3v9M7 5.6a8 8 0 1 0 10 0",
  eye: "M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6",
  vol: "M4 9h4l5-4v14l-5-4H4zM16.5 8.5a5 5 0 0 1 0 7",
  wifi: "M2 8.5a15 15 0 0 1 20 0M5 12a10 10 0 0 1 14 0M8.5 15.5a5 5 0 0 1 7 0M12 19.5h.01",
  x: "M6 6l12 12M18 6 6 18",
};

export type ButtonSize = "lg" | "md" | "sm";
export const buttonSizes: Record<ButtonSize, { height: number; padX: number; radius: number; font: number; gap: number; icon: number }> = {
  lg: { height: 48, padX: 24, radius: 14, font: 15, gap: 9, icon: 18 },
  md: { height: 36, padX: 14, radius: 11, font: 13, gap: 7, icon: 16 },
  sm: { height: 30, padX: 11, radius: 9, font: 12.5, gap: 6, icon: 14 },
};
