// The page itself against the real Tarn (the tarn-test build, headless) on one fresh home, over several
// starts: the welcome screen, the window's sizing, "Get started", the usage notice, the theme switch and
// the close road; the hub's start card, page switcher and Settings; the update dialog and the runtime
// reads; then the erase screen through Settings; then the fresh start it leaves behind. Screenshots of
// each screen in both themes go to build/e2e/. Run by scripts/test.d/44-page.sh.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { sign } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { closeRun, launchChromium, startTarn, waitFor as waitForWithin } from './support.mjs';

const root = join(import.meta.dirname, '..');
const build = process.env.TARN_BUILD_DIR || join(root, 'build');
const shots = join(build, 'e2e');
const temp = mkdtempSync(join(tmpdir(), 'tarn-e2e-page-'));
const home = join(temp, 'home');
const hostFile = join(home, 'runtime', 'host.json');
const logFile = join(home, 'logs', 'tarn.log');
const settingsFile = join(home, 'data', 'settings.json');
// tarn-test's release feed: a folder that stays empty until a test puts a signed release in it.
const feed = join(temp, 'feed');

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

// One start of Tarn with its page open.
async function start(prepare = async () => {}) {
  const run = await startTarn({ build, home, env: { TARN_RS_UPDATE_URL: feed }, context, prepare });
  tarn = run;
  return run;
}

async function ended(run, what) {
  let timer;
  const late = new Promise((_, no) => { timer = setTimeout(() => no(new Error(what + ': Tarn did not end')), 20000); });
  const r = await Promise.race([run.exited, late]).finally(() => clearTimeout(timer));
  tarn = null;
  // The browser may report the last request only after Tarn, having answered it, is gone.
  await waitForWithin(() => run.ipc.some((c) => c.command === 'app_quit'), what + ': app_quit in the IPC log', 3000).catch(() => {});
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

// The opener's calls the back end recorded, as addresses.
async function openedUrls(page) {
  const record = await page.evaluate(async () => (await fetch('/__test/record')).json());
  return record.filter((c) => c.command === 'plugin:opener|open_url').map((c) => c.args.url);
}

// Holds the answer of one command until the returned function is called.
async function holdCommand(page, name) {
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route(`**/__ipc/${name}`, async (route) => {
    await gate;
    await route.continue();
  });
  return release;
}

// Puts `release` in the feed as the vendor would: the manifest and its signature by the build's test key.
function publishRelease(release) {
  const { title: _title, published, ...fields } = release;
  const manifest = JSON.stringify(published ? { ...fields, published } : fields, null, 2);
  const key = readFileSync(join(build, 'test-keys', 'release-test.pem'));
  const signature = sign(null, Buffer.from('tarn-release-v1' + manifest), key);
  mkdirSync(join(feed, release.channel), { recursive: true });
  writeFileSync(join(feed, release.channel, 'latest.json'), manifest);
  writeFileSync(join(feed, release.channel, 'latest.json.sig'), signature.toString('base64url') + '\n');
}

// An event as the back end publishes it, through the test build's own endpoint.
async function emit(page, name, payload) {
  await page.evaluate(async ([name, payload]) => {
    await fetch('/__test/emit', { method: 'POST', body: JSON.stringify({ name, payload }) });
  }, [name, payload]);
}

// A fresh hub shows the usage notice until it is answered.
async function answerNotice(page) {
  const ok = page.locator('.tq-usage-notice').getByRole('button', { name: 'OK' });
  if (await ok.count()) await ok.click();
}

const HUB_START = ['runtime_init', 'runtime_refresh_models', 'update_check', 'chat_prepare'];
const startCalls = (run) => run.ipc.map((c) => c.command).filter((c) => HUB_START.includes(c));
const count = (run, command) => run.ipc.filter((c) => c.command === command).length;

const RELEASE = {
  channel: 'stable', version: '0.6.0', file: 'Tarn-0.6.0-setup.exe', url: 'https://downloads.tarn.invalid/Tarn-0.6.0-setup.exe',
  sha256: 'ab'.repeat(32), size: 1234, commit: 'abc1234', notes: 'Faster clips and a calmer fan.', published: null, title: '0.6.0 (abc1234)',
};
const UPDATE = {
  enabled: true, currentVersion: '0.5.52', buildLabel: '0.5.52', channel: 'stable', isUpdateAvailable: true,
  latestVersionInfo: RELEASE, checking: false, isDownloading: false, downloadProgress: 0, updateError: null,
  lastCheckError: null, waitingNote: null, snoozed: false,
};

before(async () => {
  mkdirSync(shots, { recursive: true });
  context = await launchChromium(join(temp, 'chromium-'));
});

// A test that failed half way leaves its Tarn running: the next start must not hand over to it.
afterEach(async () => {
  tarn = await closeRun(context, tarn);
  // A release one test put in the feed is not on offer in the next.
  rmSync(feed, { recursive: true, force: true });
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

  // The usage notice on the fresh hub; "What is sent" hides it and opens Settings on General.
  await page.locator('.tq-starting').waitFor({ state: 'detached' });
  const notice = page.getByRole('status', { name: 'Usage statistics' });
  await notice.waitFor();
  await screenshots(page, 'usage-notice', 1280, 720);
  await notice.getByRole('button', { name: 'What is sent' }).click();
  assert.equal(await notice.count(), 0);
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.waitFor();
  assert.equal(await settings.locator('.tq-settings__title').textContent(), 'General');
  await settings.getByRole('button', { name: 'Close' }).click();
  await settings.waitFor({ state: 'detached' });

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

test('second start: the start card over a slow model re-read, the page switcher, Settings from the sidebar', async () => {
  let releaseRefresh;
  const run = await start(async (page) => { releaseRefresh = await holdCommand(page, 'runtime_refresh_models'); });
  const { page } = run;
  const card = page.locator('.tq-starting__card');
  await card.getByText('Loading installed models...').waitFor();
  assert.deepEqual(startCalls(run), ['runtime_init', 'runtime_refresh_models']);
  await screenshots(page, 'start-card', 1280, 720);
  // Presses on the card reach nothing: not the sidebar's Settings under it, not the focus.
  const settingsItem = page.locator('.tc-sidebar').getByRole('button', { name: 'Settings' });
  const box = await settingsItem.boundingBox();
  // The Chat page under the card has put the caret in its composer; it stays there.
  await page.evaluate(() => { window.focusedBefore = document.activeElement; });
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await card.click();
  assert.equal(await page.getByRole('dialog', { name: 'Settings' }).count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement === window.focusedBefore && document.activeElement?.tagName), 'TEXTAREA');
  releaseRefresh();
  await page.locator('.tq-starting').waitFor({ state: 'detached' });
  await waitFor(() => startCalls(run).length === HUB_START.length, 'the background start calls');
  assert.deepEqual(startCalls(run), HUB_START);
  await answerNotice(page);

  // The switcher by mouse.
  const pill = page.locator('.tq-page-pick');
  const label = () => pill.locator('.tq-page-pick__label').textContent();
  const focusedItem = () => page.evaluate(() => document.activeElement?.querySelector('.tq-page-menu__name')?.textContent ?? null);
  const pillFocused = () => pill.evaluate((el) => el === document.activeElement);
  await pill.click();
  const menu = page.getByRole('menu');
  await menu.waitFor();
  await waitFor(async () => (await focusedItem()) === 'Chat', 'the open page\'s item to take the focus');
  await screenshots(page, 'switcher', 1280, 720);
  await menu.getByRole('menuitemradio', { name: /^Studio/ }).click();
  await menu.waitFor({ state: 'detached' });
  assert.equal(await label(), 'Studio');
  assert.ok(await pillFocused());
  await page.locator('.vd-page').waitFor();

  // By keyboard: Arrow Down opens on the open page; the arrows wrap; Home and End jump; Enter chooses.
  for (const [keys, chosen] of [[['ArrowDown', 'Enter'], 'Train'], [['Home', 'ArrowUp', 'ArrowUp', 'Enter'], 'Studio'], [['End', 'ArrowDown', 'Enter'], 'Chat']]) {
    await page.keyboard.press('ArrowDown');
    await menu.waitFor();
    await waitFor(async () => (await focusedItem()) === (await label()), 'the open page\'s item to take the focus');
    for (const key of keys) await page.keyboard.press(key);
    await menu.waitFor({ state: 'detached' });
    assert.equal(await label(), chosen, keys.join(' '));
    assert.ok(await pillFocused(), keys.join(' '));
  }
  await page.locator('.ct-page').waitFor();

  // Settings from the sidebar: General with the theme dropdown.
  await settingsItem.click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.waitFor();
  assert.equal(await settings.locator('.tq-settings__title').textContent(), 'General');
  await screenshots(page, 'settings-general', 1280, 720);
  await settings.getByRole('button', { name: 'Theme' }).click();
  await page.getByRole('option', { name: 'Light' }).click();
  assert.equal(await theme(page), 'light');
  await waitFor(() => readSettings().APP_THEME === 'Light', 'APP_THEME Light on disk');
  await screenshot(page, 'settings-general-light', 1280, 720);

  // The rail by keyboard: Tab from General reaches Runtime, Enter shows it.
  await settings.getByRole('button', { name: 'General' }).focus();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await settings.locator('.tq-settings__title').textContent(), 'Runtime');
  await screenshots(page, 'settings-runtime', 1280, 720);

  // About: the documents in place, links with a web address go to the default browser.
  await page.route('**/__ipc/app_notices', async (route) => {
    const real = await route.fetch();
    const html = await real.json();
    const out = '<p><a id="out" href="https://example.org/notices">Sources</a></p>';
    await route.fulfill({ response: real, json: html.replace(/<body[^>]*>/, (b) => b + out) });
  });
  await settings.getByRole('button', { name: 'About' }).click();
  assert.equal(await settings.locator('.tq-settings__title').textContent(), 'About');
  await settings.getByText('Data folder').waitFor();
  await screenshots(page, 'settings-about', 1280, 720);
  const row = (title) => settings.locator('.tq-settings-row').filter({ hasText: title });
  await row('Follow along').getByRole('button', { name: 'Open' }).click();
  await waitFor(async () => (await openedUrls(page)).includes('https://social.tarn.invalid/@tarn'), 'the maker page opened');
  await row('Third-party notices').getByRole('button', { name: 'View' }).click();
  const doc = page.frameLocator('.tq-document__frame');
  await doc.locator('#out').waitFor();
  await screenshots(page, 'settings-notices', 1280, 720);
  // A link to a part of the document stays in it; one to a web page opens outside.
  await doc.locator('a[href^="#"]').last().click();
  await doc.locator('#out').click();
  await waitFor(async () => (await openedUrls(page)).includes('https://example.org/notices'), 'the notices link opened');
  assert.deepEqual((await openedUrls(page)).filter((u) => !u.startsWith('https://social.')), ['https://example.org/notices']);
  assert.equal(await page.locator('.tq-document__frame').evaluate((f) => f.contentDocument.getElementById('out') !== null), true);
  await page.keyboard.press('Escape');
  await page.locator('.tq-document').waitFor({ state: 'detached' });
  assert.equal(await settings.count(), 1);

  // A press on the scrim beside the popup closes Settings.
  await page.mouse.click(8, 360);
  await settings.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Switch to dark mode' }).click();
  await waitFor(() => readSettings().APP_THEME === 'Dark', 'APP_THEME Dark on disk');
  assert.deepEqual(run.errors, []);
  await page.locator('.tq-topbar').getByRole('button', { name: 'Close' }).click();
  await ended(run, 'the close button');
});

test('third start: the runtime reads every 2 s until Settings closes; an offered update and its dialog; quitting while it downloads', async () => {
  const run = await start(async (page) => { await page.clock.install(); });
  const { page } = run;
  await page.locator('.tq-hub').waitFor();
  await page.locator('.tq-starting').waitFor({ state: 'detached' });
  await answerNotice(page);

  await page.locator('.tc-sidebar').getByRole('button', { name: 'Settings' }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('button', { name: 'Runtime' }).click();
  await waitFor(() => count(run, 'runtime_status') >= 1, 'the first runtime read');
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  const reads = count(run, 'runtime_status');
  for (const n of [1, 2]) {
    await page.clock.runFor(2000);
    await waitFor(() => count(run, 'runtime_status') === reads + n, `runtime read ${n} after 2 s`);
  }
  await emit(page, 'tarn:runtime', { kind: 'engine_installed', modelId: null, detail: null, at: '2026-12-16T04:00:00Z' });
  await waitFor(() => count(run, 'runtime_status') === reads + 3, 'the read a runtime event asks for');
  await settings.getByRole('button', { name: 'Close' }).click();
  await settings.waitFor({ state: 'detached' });
  await page.clock.runFor(6000);
  await page.clock.resume();
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(count(run, 'runtime_status'), reads + 3, 'no read once Settings closed');

  // An offer raises the dialog, which Escape leaves open, and the badge; "Later" hides both: the
  // updater marks the offer snoozed. The offer is the updater's own, from a signed release in the feed.
  publishRelease(RELEASE);
  await page.evaluate(() => fetch('/__ipc/update_check', { method: 'POST', body: '{}' }));
  const offer = page.getByRole('dialog').filter({ hasText: 'Update Available' });
  await offer.waitFor();
  assert.ok((await offer.textContent()).includes('Tarn 0.6.0 (abc1234) is available: Faster clips and a calmer fan. Update now?'));
  const badge = page.locator('.tq-topbar__update');
  await badge.waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await offer.count(), 1, 'Escape leaves the update dialog open');
  await screenshots(page, 'update-dialog', 1280, 720);
  await offer.getByRole('button', { name: 'Later' }).click();
  await offer.waitFor({ state: 'detached' });
  await badge.waitFor({ state: 'detached' });
  const snoozed = await page.evaluate(async () => (await fetch('/__ipc/update_status', { method: 'POST', body: '{}' })).json());
  assert.deepEqual([snoozed.isUpdateAvailable, snoozed.snoozed, snoozed.latestVersionInfo?.title], [true, true, '0.6.0 (abc1234)']);

  // Settings' rail offers only an offer that is not snoozed, above About. A status that is not snoozed
  // and downloads is offered anew: it raises the dialog by itself, and the badge stays away.
  await page.locator('.tc-sidebar').getByRole('button', { name: 'Settings' }).click();
  const rail = settings.locator('.tq-settings__rail button');
  await settings.getByRole('button', { name: 'About' }).waitFor();
  assert.deepEqual(await rail.allTextContents(), ['General', 'Runtime', 'About']);
  await emit(page, 'tarn:update', { ...UPDATE, isDownloading: true, downloadProgress: 0.4271 });
  await settings.getByRole('button', { name: 'Update to 0.6.0' }).waitFor();
  assert.deepEqual(await rail.allTextContents(), ['General', 'Runtime', 'Update to 0.6.0', 'About']);
  assert.equal(await badge.count(), 0);
  await screenshots(page, 'settings-update', 1280, 720);
  const downloading = page.getByRole('dialog').filter({ hasText: 'Downloading Update' });
  await downloading.getByText('Downloading: 42%').waitFor();
  await screenshots(page, 'update-downloading', 1280, 720);

  // Quitting while the installer downloads asks, then cancels the download before quitting.
  // The dialog's scrim covers the strip: the window's own close request is the way out.
  await page.evaluate(() => fetch('/__test/close-request', { method: 'POST' }));
  const quit = page.getByRole('dialog').filter({ hasText: 'Quit Tarn?' });
  await quit.getByText('A version update is being downloaded. If you quit now, the download will be stopped.').waitFor();
  await quit.getByRole('button', { name: 'Quit' }).click();
  await ended(run, 'quitting while the installer downloads');
  const last = run.ipc.map((c) => c.command).filter((c) => c === 'update_cancel' || c === 'app_quit');
  assert.deepEqual(last, ['update_cancel', 'app_quit']);
});

test('fourth start: the hub in the stored theme; Settings › Data leads to the erase screen, which erases only after the exact word', async () => {
  const run = await start();
  const { page } = run;
  await page.locator('.tq-hub').waitFor();
  assert.equal(await theme(page), 'dark');
  assert.ok(log().includes('Runtime backend: '));

  await page.locator('.tq-starting').waitFor({ state: 'detached' });
  await answerNotice(page);
  const field = page.getByPlaceholder("Type 'nuke'");
  const openErase = async () => {
    await page.locator('.tc-sidebar').getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Erase…' }).click();
    await page.getByRole('dialog', { name: 'Settings' }).waitFor({ state: 'detached' });
  };
  await openErase();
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
  // Back on the hub, mounted afresh: its start runs again.
  await page.locator('.tq-hub').waitFor();
  await waitFor(() => startCalls(run).length === 2 * HUB_START.length, 'the hub\'s second start');
  assert.deepEqual(startCalls(run), [...HUB_START, ...HUB_START]);
  await answerNotice(page);
  assert.equal(run.ipc.some((c) => c.command === 'app_erase_everything'), false, 'nothing was erased');
  assert.equal(readSettings().IS_SETUP_COMPLETED, 'true');
  assert.ok(existsSync(logFile));

  await page.locator('.tq-starting').waitFor({ state: 'detached' });
  await openErase();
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
  assert.deepEqual(asked.slice(asked.indexOf('app_quit_check')), ['app_quit_check', 'app_quit'], run.ipc.map((c) => c.command).join(', '));
});

test('after erasing, the hub afresh: the notice marks itself shown, "Turn off" stores the wish, and Settings shows the switch and the report', async () => {
  const run = await start();
  const { page } = run;
  await page.getByRole('button', { name: 'Get started' }).click();
  await page.locator('.tq-starting').waitFor({ state: 'detached' });
  const notice = page.getByRole('status', { name: 'Usage statistics' });
  await notice.waitFor();
  await waitFor(() => readSettings().USAGE_NOTICE_SHOWN === 'true', 'USAGE_NOTICE_SHOWN on disk');
  assert.equal(readSettings().SHARE_USAGE, 'true');
  await notice.getByRole('button', { name: 'Turn off' }).click();
  await notice.waitFor({ state: 'detached' });
  assert.equal(readSettings().SHARE_USAGE, 'false');
  assert.deepEqual(run.ipc.filter((c) => c.command === 'usage_set').map((c) => c.args), [{ enabled: false }]);

  // A reload finds the notice answered.
  await page.reload();
  await page.locator('.tq-hub').waitFor();
  await page.locator('.tq-starting').waitFor({ state: 'detached' });
  await waitFor(() => count(run, 'chat_prepare') === 2, 'the second start calls');
  assert.equal(await notice.count(), 0);

  // Settings › General: the switch shows the stored value; Show gives the next report as JSON.
  await page.locator('.tc-sidebar').getByRole('button', { name: 'Settings' }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  const toggle = settings.getByRole('switch', { name: 'Usage statistics' });
  await toggle.waitFor();
  assert.equal(await toggle.getAttribute('aria-checked'), 'false');
  const report = settings.locator('.tq-usage-report');
  assert.equal(await report.count(), 0);
  await settings.getByRole('button', { name: 'Show' }).click();
  const overview = await page.evaluate(async () => (await fetch('/__ipc/usage_overview', { method: 'POST', body: '{}' })).json());
  assert.equal(await report.textContent(), JSON.stringify(overview.next ?? null, null, 2));
  await screenshots(page, 'settings-usage-report', 1280, 720);
  await settings.getByRole('button', { name: 'Hide' }).click();
  assert.equal(await report.count(), 0);

  // By keyboard: Space on the focused switch turns reporting back on, once the back end has it.
  await toggle.focus();
  await page.keyboard.press('Space');
  await waitFor(async () => (await toggle.getAttribute('aria-checked')) === 'true', 'the switch on');
  assert.equal(readSettings().SHARE_USAGE, 'true');
  assert.deepEqual(run.ipc.filter((c) => c.command === 'usage_set').map((c) => c.args), [{ enabled: false }, { enabled: true }]);
  assert.deepEqual(run.errors, []);
  await settings.getByRole('button', { name: 'Close' }).click();
  await page.locator('.tq-topbar').getByRole('button', { name: 'Close' }).click();
  await ended(run, 'the close button');
});
