/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    target: 'es2022',
    rollupOptions: {
      output: {
        // the command client and the component kit load with the entry, in a chunk of their own
        manualChunks(id) {
          // the pick-one control loads with the first page that needs it
          if (id.includes('/src/components/Dropdown')) return 'Dropdown';
          if (id.includes('/src/components/') || id.includes('/src/api/ipc') || id.includes('/src/api/host')) return 'kit';
          return undefined;
        },
      },
    },
  },
  server: { port: 1430, strictPort: true },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    css: false,
    restoreMocks: true,
    // CI shares the machine with heavy C++ builds
    testTimeout: 30000,
  },
});
