import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Pages the browser tests serve on Tarn's origin under /__harness/ (see harness/); never embedded.
export default defineConfig({
  plugins: [react()],
  base: '/__harness/',
  publicDir: false,
  build: {
    outDir: 'dist-harness',
    emptyOutDir: true,
    target: 'es2022',
    rollupOptions: { input: { erase: 'harness/erase.html' } },
  },
});
