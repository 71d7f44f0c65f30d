// Puts the font faces the page carries into public/fonts as TrueType files, under the names the
// style sheet asks for: the npm font packages ship WOFF2 only, which Debian's woff2_decompress turns
// back into the TrueType font it wraps. Nothing is fetched at run time.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, existsSync, renameSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const mods = join(root, 'node_modules');
const out = join(root, 'public', 'fonts');
const faces = [
  ['@fontsource/manrope/files/manrope-latin-400-normal.woff2', 'Manrope-Regular.ttf'],
  ['@fontsource/manrope/files/manrope-latin-500-normal.woff2', 'Manrope-Medium.ttf'],
  ['@fontsource/manrope/files/manrope-latin-600-normal.woff2', 'Manrope-SemiBold.ttf'],
  ['@fontsource/manrope/files/manrope-latin-700-normal.woff2', 'Manrope-Bold.ttf'],
  ['@fontsource/manrope/files/manrope-latin-800-normal.woff2', 'Manrope-ExtraBold.ttf'],
  ['@fontsource/dm-sans/files/dm-sans-latin-400-normal.woff2', 'DMSans-Regular.ttf'],
  ['@fontsource/dm-sans/files/dm-sans-latin-500-normal.woff2', 'DMSans-Medium.ttf'],
  ['@fontsource/dm-sans/files/dm-sans-latin-600-normal.woff2', 'DMSans-SemiBold.ttf'],
  ['@fontsource/dm-sans/files/dm-sans-latin-700-normal.woff2', 'DMSans-Bold.ttf'],
  ['@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2', 'JetBrainsMono-Regular.ttf'],
  ['@fontsource/jetbrains-mono/files/jetbrains-mono-latin-500-normal.woff2', 'JetBrainsMono-Medium.ttf'],
  ['@fontsource-variable/hanken-grotesk/files/hanken-grotesk-latin-wght-normal.woff2', 'HankenGrotesk-Variable.ttf'],
];
mkdirSync(out, { recursive: true });
for (const [from, to] of faces) {
  const src = join(mods, from);
  const dst = join(out, to);
  if (!existsSync(src)) throw new Error(`font file missing: ${from} (run npm ci)`);
  // woff2_decompress writes <name>.ttf beside its input.
  const work = join(out, `.${to.replace(/\.ttf$/, '')}.woff2`);
  copyFileSync(src, work);
  try {
    execFileSync('woff2_decompress', [work], { stdio: ['ignore', 'ignore', 'inherit'] });
  } catch (e) {
    throw new Error(`could not turn ${from} into ${to} (is the Debian package woff2 installed?): ${e.message}`);
  } finally {
    rmSync(work, { force: true });
  }
  renameSync(work.replace(/\.woff2$/, '.ttf'), dst);
}
// Faces of an earlier layout would otherwise be embedded too.
for (const [, to] of faces) rmSync(join(out, to.replace(/\.ttf$/, '.woff2')), { force: true });
