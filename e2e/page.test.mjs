// The page itself against the real Tarn (the tarn-test build, headless) on one fresh home, over three
// starts: the welcome screen, the window's sizing, "Get started", the theme switch and the close road;
// then the erase screen; then the fresh start it leaves behind. Screenshots of each screen in both
// themes go to build/e2e/. Run by scripts/test.d/44-page.sh.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { launchChromium, waitFor as waitForWithin } from './support.mjs';

const root = join(import.meta.dirname, '..');
const build = process.env.TARN_BUILD_DIR || join(root, 'build');
const harness = join(root, 'ui', 'dist-harness');
const shots = join(build, 'e2e');
const temp = mkdtempSync(join(tmpdir(), 'tarn-e2e-page-'));
const home = join(temp, 'home');
const hostFile = join(home, 'runtime', 'host.json');
const logFile = join(home, 'logs', 'tarn.log');
const settingsFile = join(home, 'data', 'settings.json');

const DEFAULTS = {
  APP_THEME: 'Light', IS_ADVANCED_MODE: 'false', IS_EULA_ACCEPTED: 'false', IS_PRIVATE_MODE: 'false',
  IS_SETUP_COMPLETED: 'false', LAST_ACTIVE_SCREEN: '', MAX_PINNED_MESSAGES: '10', SETUP_VERSION: '0',
  SHARE_USAGE: 'true', TOKEN_HISTORY_LIMIT: '128000', UPDATE_CHANNEL: 'stable', USAGE_NOTICE_SHOWN: 'false',
  USAGE_PREFERENCES: '',
};

const waitFor = (check, what, ms = 20000) => waitForWithin(check, what, ms);
const readSettings = () => JSON.parse(readFileSync(settingsFile, 'utf8'));
const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');

let context;
let tarn = null;

// One start of Tarn with its page open; `ipc` lists the commands the page sent, in order.
async function start() {
  const env = { PATH: process.env.PATH, TARN_RS_HOME: home, TARN_RS_SHELL: 'headless' };
  const child = spawn(join(build, 'tarn-test'), [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  tarn = { child, exited };
  // A Tarn killed by an earlier failure leaves its host.json behind.
  const host = await waitFor(() => {
    let h = null;
    try { h = JSON.parse(readFileSync(hostFile, 'utf8')); } catch { return false; }
    return h.pid === child.pid && h;
  }, 'host.json of this start');
  const page = await context.newPage();
  const errors = [];
  const ipc = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => {
    const m = /\/__ipc\/([^?]+)/.exec(r.url());
    if (m) ipc.push({ command: decodeURIComponent(m[1]), args: JSON.parse(r.postData() || 'null') });
  });
  await page.goto(host.url + '?token=' + host.token);
  return { host, page, errors, ipc, exited };
}

async function ended(run, what) {
  let timer;
  const late = new Promise((_, no) => { timer = setTimeout(() => no(new Error(what + ': Tarn did not end')), 20000); });
  const r = await Promise.race([run.exited, late]).finally(() => clearTimeout(timer));
  tarn = null;
  assert.deepEqual(r, { code: 0, signal: null }, what);
  assert.equal(existsSync(hostFile), false);
}

// The window calls the back end recorded, in order.
async function windowCalls(page) {
  const record = await page.evaluate(async () => (await fetch('/__test/record')).json());
  return record.filter((c) => c.command.startsWith('plugin:window|')).map((c) => {
    const { label, ...args } = c.args ?? {};
    const name = c.command.slice('plugin:window|'.length);
    return Object.keys(args).length ? `${name} ${JSON.stringify(args)}` : name;
  });
}

const sizingCalls = (calls) => calls.filter((c) => c !== 'is_maximized');

async function theme(page) {
  return page.evaluate(() => document.documentElement.getAttribute('data-theme'));
}

// The screen at the window's size, for a person to look at, once the theme switch's animation is over.
async function screenshot(page, name, width, height) {
  await page.setViewportSize({ width, height });
  await page.mouse.move(width / 2, height - 1);
  await page.waitForTimeout(350);
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

// A screen without a theme switch in both themes; the page's own theme is put back.
async function screenshots(page, name, width, height) {
  const own = await theme(page);
  for (const t of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), t);
    await screenshot(page, `${name}-${t}`, width, height);
  }
  await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), own);
}

// The erase screen from ui/dist-harness, on Tarn's own origin so that its calls reach the real back end.
async function serveHarness(page) {
  await page.route('**/__harness/**', (route) => {
    const rel = normalize(new URL(route.request().url()).pathname.slice('/__harness/'.length));
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
    if (rel.startsWith('..')) return route.fulfill({ status: 404 });
    route.fulfill({ path: join(harness, rel), contentType: types[extname(rel)] ?? 'application/octet-stream' });
  });
}

before(async () => {
  assert.ok(existsSync(join(harness, 'harness', 'erase.html')), 'the harness is built (npm run build:harness in ui/)');
  mkdirSync(shots, { recursive: true });
  context = await launchChromium(join(temp, 'chromium-'));
});

// A test that failed half way leaves its Tarn running: the next start must not hand over to it.
afterEach(async () => {
  for (const p of context?.pages() ?? []) await p.close();
  if (tarn) {
    tarn.child.kill('SIGKILL');
    await tarn.exited;
    tarn = null;
  }
});

after(async () => {
  if (context) await context.close();
  rmSync(temp, { recursive: true, force: true });
});

test('first start: welcome, one sizing and one show, "Get started", the theme switch, the close button', async () => {
  const run = await start();
  const { page } = run;
  await page.getByText('Your GPU, making your videos.').waitFor();
  await page.getByRole('button', { name: 'Get started' }).waitFor();
  assert.equal(await theme(page), 'light');
  // The page's own fonts, served by Tarn, are the ones drawing the screen.
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replaceAll('"', ''));
  });
  for (const family of ['Manrope', 'DM Sans']) assert.ok(fonts.includes(family), fonts.join(', '));

  // The window was sized before it was shown, and shown once.
  const welcome = await waitFor(async () => {
    const calls = await windowCalls(page);
    return calls.includes('set_focus') && calls;
  }, 'the window to be shown');
  assert.equal(welcome.indexOf('is_maximized'), 0, welcome.join(', '));
  assert.deepEqual(sizingCalls(welcome), [
    'set_resizable {"value":true}', 'set_size {"width":1200,"height":800}', 'set_resizable {"value":false}', 'center',
    'show', 'set_focus',
  ]);
  await screenshots(page, 'welcome', 1200, 800);

  await page.getByRole('button', { name: 'Get started' }).click();
  await page.locator('.tq-hub').waitFor();
  const sets = run.ipc.filter((c) => c.command === 'settings_set').map((c) => c.args);
  assert.deepEqual(sets.slice(0, 3), [
    { name: 'IS_SETUP_COMPLETED', value: 'true' }, { name: 'SETUP_VERSION', value: '1' },
    { name: 'LAST_ACTIVE_SCREEN', value: 'hub' },
  ]);
  await waitFor(() => readSettings().LAST_ACTIVE_SCREEN === 'hub', 'LAST_ACTIVE_SCREEN on disk');
  assert.equal(readSettings().IS_SETUP_COMPLETED, 'true');
  assert.equal(readSettings().SETUP_VERSION, '1');

  // The hub resizes the window without showing it again.
  const hub = await waitFor(async () => {
    const calls = sizingCalls(await windowCalls(page));
    return calls.length >= 10 && calls;
  }, 'the hub\'s sizing');
  assert.deepEqual(hub.slice(6), [
    'set_resizable {"value":true}', 'set_size {"width":1280,"height":720}', 'set_resizable {"value":true}', 'center',
  ]);

  // The theme switch: the page's data-theme at once, APP_THEME on disk.
  await screenshot(page, 'hub-light', 1280, 720);
  await page.getByRole('button', { name: 'Switch to dark mode' }).click();
  assert.equal(await theme(page), 'dark');
  await waitFor(() => readSettings().APP_THEME === 'Dark', 'APP_THEME Dark on disk');
  await screenshot(page, 'hub-dark', 1280, 720);
  await page.getByRole('button', { name: 'Switch to light mode' }).click();
  assert.equal(await theme(page), 'light');
  await waitFor(() => readSettings().APP_THEME === 'Light', 'APP_THEME Light on disk');
  await page.getByRole('button', { name: 'Switch to dark mode' }).click();
  await waitFor(() => readSettings().APP_THEME === 'Dark', 'APP_THEME Dark on disk');

  const all = await windowCalls(page);
  assert.equal(all.filter((c) => c === 'show').length, 1, all.join(', '));
  assert.equal(all.filter((c) => c === 'set_focus').length, 1, all.join(', '));
  assert.deepEqual(run.errors, []);

  // Nothing is busy: the close button asks the back end, then quits without a dialog.
  await page.locator('.tq-topbar').getByRole('button', { name: 'Close' }).click();
  await ended(run, 'the close button');
  const asked = run.ipc.map((c) => c.command).filter((c) => c.startsWith('app_')); // not the background polls
  assert.deepEqual(asked.slice(asked.indexOf('app_quit_check')), ['app_quit_check', 'app_quit']);
});

test('second start: the hub in the stored theme; the erase screen erases only after the exact word', async () => {
  const run = await start();
  const { page } = run;
  await page.locator('.tq-hub').waitFor();
  assert.equal(await theme(page), 'dark');
  assert.ok(log().includes('Runtime backend: '));

  await serveHarness(page);
  await page.goto(run.host.url + '__harness/harness/erase.html');
  const field = page.getByPlaceholder("Type 'nuke'");
  const nuke = page.getByRole('button', { name: 'Nuke' });
  await field.waitFor();
  assert.equal(await theme(page), 'dark');
  assert.ok(await field.evaluate((el) => el === document.activeElement), 'the field has the focus');
  await screenshots(page, 'erase', 1280, 720);

  for (const text of ['Nuke', 'NUKE', ' nuke', 'nuke ', 'nuk', '"nuke"']) {
    await field.fill(text);
    assert.equal(await nuke.isDisabled(), true, JSON.stringify(text));
    await field.press('Enter');
  }
  // Escape goes back instead.
  await field.press('Escape');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-harness')), 'returned');
  assert.equal(run.ipc.some((c) => c.command === 'app_erase_everything'), false, 'nothing was erased');
  assert.equal(readSettings().IS_SETUP_COMPLETED, 'true');
  assert.ok(existsSync(logFile));

  await field.fill('nuke');
  assert.equal(await nuke.isEnabled(), true);
  await field.press('Enter');
  await ended(run, 'erasing');
  const asked = run.ipc.map((c) => c.command).filter((c) => c.startsWith('app_')); // not the background polls
  assert.deepEqual(asked.slice(asked.indexOf('app_erase_everything')), ['app_erase_everything', 'app_quit']);
  assert.equal(existsSync(logFile), false, 'the log is gone:\n' + log());
  assert.deepEqual(readSettings(), DEFAULTS);
  assert.deepEqual(run.errors, []);
});

test('after erasing: the welcome screen again, and a close request of the window quits', async () => {
  const run = await start();
  const { page } = run;
  await page.getByText('Your GPU, making your videos.').waitFor();
  assert.equal(await theme(page), 'light');
  // The window's own close request (Alt+F4) takes the same road as the close button.
  await waitFor(async () => (await windowCalls(page)).includes('set_focus'), 'the window to be shown');
  await page.evaluate(() => fetch('/__test/close-request', { method: 'POST' })).catch(() => {});
  await ended(run, 'the close request');
  const asked = run.ipc.map((c) => c.command).filter((c) => c.startsWith('app_')); // not the background polls
  assert.deepEqual(asked.slice(asked.indexOf('app_quit_check')), ['app_quit_check', 'app_quit']);
});
