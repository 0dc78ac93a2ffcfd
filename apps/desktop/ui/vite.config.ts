import { defineConfig } from "vite";

// Two bundles from one source: the shipped one (the default mode) and, with `--mode demo`, the same code with
// the demonstration back end. The native build says where each goes (QUON_UI_OUT), so two build trees never
// share one dist/.
export default defineConfig(({ mode }) => ({
  base: "/",
  define: { __QUON_DEMO__: JSON.stringify(mode === "demo" || mode === "development") },
  build: {
    outDir: process.env.QUON_UI_OUT ?? (mode === "demo" ? "dist-demo" : "dist"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        // One style sheet, named after the page like the script module.
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    // A loaded machine renders a view in jsdom in seconds, not milliseconds; a check that waits for nothing is still
    // as fast as before.
    testTimeout: 30_000,
  },
}));
