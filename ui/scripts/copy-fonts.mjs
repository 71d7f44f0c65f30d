// Copies the font faces the page carries from the npm font packages into public/fonts,
// under the names the style sheet asks for. Nothing is fetched at run time.
import { copyFileSync, mkdirSync, existsSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const mods = join(root, 'node_modules');
const out = join(root, 'public', 'fonts');
const faces = [
  ['@fontsource/manrope/files/manrope-latin-400-normal.woff2', 'Manrope-Regular.woff2'],
  ['@fontsource/manrope/files/manrope-latin-500-normal.woff2', 'Manrope-Medium.woff2'],
  ['@fontsource/manrope/files/manrope-latin-600-normal.woff2', 'Manrope-SemiBold.woff2'],
  ['@fontsource/manrope/files/manrope-latin-700-normal.woff2', 'Manrope-Bold.woff2'],
  ['@fontsource/manrope/files/manrope-latin-800-normal.woff2', 'Manrope-ExtraBold.woff2'],
  ['@fontsource/dm-sans/files/dm-sans-latin-400-normal.woff2', 'DMSans-Regular.woff2'],
  ['@fontsource/dm-sans/files/dm-sans-latin-500-normal.woff2', 'DMSans-Medium.woff2'],
  ['@fontsource/dm-sans/files/dm-sans-latin-600-normal.woff2', 'DMSans-SemiBold.woff2'],
  ['@fontsource/dm-sans/files/dm-sans-latin-700-normal.woff2', 'DMSans-Bold.woff2'],
  ['@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2', 'JetBrainsMono-Regular.woff2'],
  ['@fontsource/jetbrains-mono/files/jetbrains-mono-latin-500-normal.woff2', 'JetBrainsMono-Medium.woff2'],
  ['@fontsource-variable/hanken-grotesk/files/hanken-grotesk-latin-wght-normal.woff2', 'HankenGrotesk-Variable.woff2'],
];
mkdirSync(out, { recursive: true });
for (const [from, to] of faces) {
  const src = join(mods, from);
  const dst = join(out, to);
  if (!existsSync(src)) throw new Error(`font file missing: ${from} (run npm ci)`);
  if (existsSync(dst) && statSync(dst).size === statSync(src).size) continue;
  copyFileSync(src, dst);
}
