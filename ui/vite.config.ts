import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Relative asset URLs: the desktop shell serves the build from its own scheme, the browser tests
// from a loopback server; neither may be named here.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: process.env.MIREL_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
