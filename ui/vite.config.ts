/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The build output is embedded into the executable: one document, its stylesheet and small first
// script, the page's own script (start.tsx) and each dictionary's, a script for each screen but the
// dashboard (loaded when the first screen is up), and the images of public/, all addressed from the
// root of the page origin; scripts/first-screen.mjs then adds the documents with the first screen.
export default defineConfig({
  // Absolute asset addresses: a reload on a nested route (/store/abc) must still find the bundles.
  base: '/',
  plugins: [react(), tailwindcss()],
  server: { port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    // The web engines the page runs in know <link rel=modulepreload> themselves.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'scripts/**/*.test.mjs'],
    environment: 'node',
    watch: false,
  },
});
