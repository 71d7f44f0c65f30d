// Pieces the browser tests share: polling with a limit and Debian's Chromium on a fresh profile.
import { mkdtempSync } from 'node:fs';
import { chromium } from 'playwright-core';

export async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The flags keep Chromium off the network, which this machine refuses.
export function launchChromium(profilePrefix) {
  return chromium.launchPersistentContext(mkdtempSync(profilePrefix), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}
