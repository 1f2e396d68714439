import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';
import tailwindcss from '@tailwindcss/vite';
import { buildDefines } from './ui/config/build-settings.ts';

const repoRoot = fileURLToPath(new URL('.', import.meta.url));

// The page lives in assets/ so that index.html lands at the top of ui-dist/;
// the UI sources sit beside it in ui/ and are reached from the page by path.
export default defineConfig({
  root: `${repoRoot}assets`,
  publicDir: `${repoRoot}assets/public`,
  base: '/',
  plugins: [preact(), tailwindcss()],
  define: buildDefines(process.env),
  server: { fs: { allow: [repoRoot] } },
  build: {
    outDir: `${repoRoot}ui-dist`,
    emptyOutDir: true,
    assetsDir: 'assets',
    // No source maps: every file of ui-dist/ is compiled into the program.
    sourcemap: false,
    target: 'es2022',
    // The chunks are compiled into the program and served from its own scheme: fetching a lazy
    // chunk's imports one after another costs next to nothing, while the lists of what to
    // preload for each dynamic import would sit in the main script.
    modulePreload: false,
  },
});
