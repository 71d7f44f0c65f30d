// The real application in headless mode, its page in Chromium: the page loads, the page watchdog
// stays quiet, and closing the window ends Tarn. Run by scripts/test.d/42-app.sh.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, startEnv, waitFor } from './support.mjs';

const build = process.env.TARN_BUILD_DIR || join(import.meta.dirname, '..', 'build');
const home = mkdtempSync(join(tmpdir(), 'tarn-app-'));
const hostFile = join(home, 'runtime', 'host.json');
const logFile = join(home, 'logs', 'tarn.log');
// Room for a loaded machine to start Tarn and load the page, short enough to wait past.
const pageWatchdogMs = 8000;
let tarn;
let exited;
let context;
let own;


const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');

before(async () => {
  context = await launchChromium(join(tmpdir(), 'tarn-chromium-'));
});

after(async () => {
  if (context) await context.close();
  // A fresh copy the page watchdog started is nobody's child here; host.json names it.
  if (existsSync(hostFile)) {
    try { process.kill(JSON.parse(readFileSync(hostFile, 'utf8')).pid, 'SIGKILL'); } catch {}
  }
  if (tarn && tarn.exitCode === null && tarn.signalCode === null) {
    tarn.kill('SIGKILL');
    await exited;
  }
  own?.done();
  rmSync(home, { recursive: true, force: true });
});

test('the page loads, nothing relaunches, and closing the window ends Tarn', async () => {
  // Chromium is up first: the page watchdog counts from Tarn's start.
  own = startEnv(home, { TARN_TEST_PAGE_WATCHDOG_MS: String(pageWatchdogMs) });
  const env = { ...process.env, ...own.env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'SPDLOG_LEVEL', 'TARN_RS_PORT']) delete env[k];
  const started = Date.now();
  tarn = spawn(join(build, 'tarn-test'), [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  exited = new Promise((r) => tarn.once('exit', (code, signal) => r({ code, signal, at: Date.now() })));
  const host = await waitFor(() => existsSync(hostFile) && JSON.parse(readFileSync(hostFile, 'utf8')), 'host.json');
  assert.ok(log().includes(' INFO tarn_lib: Tarn 0.5.52 (8d3d99c, 2026-10-28) starting in ' + home + '\n'), log());

  const page = await context.newPage();
  await page.goto(host.url + '?token=' + host.token);
  await page.waitForFunction(() => document.readyState === 'complete');
  assert.equal(await page.evaluate(() => typeof window.__TARN_HOST__), 'object');

  // Past the page watchdog's limit: it found the page loaded and did nothing.
  await new Promise((r) => setTimeout(r, Math.max(0, started + pageWatchdogMs + 1500 - Date.now())));
  assert.equal(tarn.exitCode, null, 'Tarn still runs:\n' + log());
  assert.ok(!log().includes('The window did not load its page'), log());
  assert.ok(log().includes('Runtime backend: '), log());

  const asked = Date.now();
  await page.evaluate(() => window.__TARN_HOST__.window.close()).catch(() => {});
  const { code, signal, at } = await exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.ok(at - asked < 5000, 'ended within seconds: ' + (at - asked) + ' ms');
  assert.equal(existsSync(hostFile), false);
  assert.equal((log().match(/starting in /g) || []).length, 1, 'no fresh copy');
});
