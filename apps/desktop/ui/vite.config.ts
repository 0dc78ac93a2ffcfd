import { defineConfig } from "vite";

// The shipped bundle goes where the native build asks (QUON_UI_OUT), so two build trees never share one dist/.
export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.QUON_UI_OUT ?? "dist",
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
});
