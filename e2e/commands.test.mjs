// The real Tarn, headless on a fresh home, driven through the page's own command client in Chromium:
// settings, the settings event, the dispatcher's refusals, the build label, the media the page may read
// and quitting.
// Run by scripts/test.d/43-commands-browser.sh.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launchChromium, startEnv, waitFor as waitForWithin } from './support.mjs';

const build = process.env.TARN_BUILD_DIR || join(import.meta.dirname, '..', 'build');
const binary = process.env.TARN_BINARY || join(build, 'tarn');
const temp = mkdtempSync(join(tmpdir(), 'tarn-e2e-app-'));
const home = join(temp, 'home');
// The local data folder, whose default home is not the one in use.
const localData = join(temp, 'local');
// Files on disk and whether the page may read them through the asset scheme.
const media = [
  [join(localData, 'Tarn-rs', 'pictures', 'default.png'), true],
  [join(home, 'pictures', 'in use.png'), true],
  [join(home, 'videos', 'clip.avi'), true],
  [join(home, 'models', 'model.gguf'), false],
  [join(temp, 'outside.png'), false],
];
const hostFile = join(home, 'runtime', 'host.json');
let tarn;
let exited;
let context;
let page;
let own;
const pageErrors = [];

const waitFor = (check, what, ms = 15000) => waitForWithin(check, what, ms);

// The page's own `call`: the command client's chunk is loaded once with the page, and importing it
// again gives the same module. Its exports are minified, so `call` is picked out by what it does:
// it invokes the bridge and knows the "not found" text. (`on` is not in the build while no screen
// listens, so events are heard through the bridge's own `listen`, which `on` wraps.)
async function findClient() {
  await page.evaluate(async () => {
    const link = [...document.querySelectorAll('link[rel="modulepreload"]')].find((l) => /\/kit-[^/]*\.js$/.test(l.href));
    if (!link) throw new Error('no command client chunk in the page');
    const mod = await import(link.href);
    const fns = Object.values(mod).filter((v) => typeof v === 'function');
    const calls = fns.filter((f) => { const s = f.toString(); return s.includes('.invoke(') && s.includes('not found'); });
    if (calls.length !== 1) throw new Error(`found ${calls.length} functions like call`);
    window.__e2e = { call: calls[0] };
  });
}

async function call(command, args) {
  return page.evaluate(async ([command, args]) => {
    try {
      return { ok: true, value: await window.__e2e.call(command, args) };
    } catch (e) {
      return { ok: false, isError: e instanceof Error, message: e.message };
    }
  }, [command, args]);
}

before(async () => {
  for (const [file] of media) {
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, 'bytes of ' + file);
  }
  own = startEnv(home, { LOCALAPPDATA: localData });
  tarn = spawn(binary, [], {
    env: own.env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  tarn.stdout.resume();
  exited = new Promise((resolve) => tarn.once('exit', (code, signal) => resolve({ code, signal })));
  const host = await waitFor(() => existsSync(hostFile) && JSON.parse(readFileSync(hostFile, 'utf8')), 'host.json');
  context = await launchChromium(join(temp, 'chromium-'));
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(host.url + '?token=' + host.token);
  await page.waitForFunction(() => window.__TARN_HOST__ !== undefined);
  await findClient();
});

after(async () => {
  if (context) await context.close();
  if (tarn && tarn.exitCode === null && tarn.signalCode === null) {
    tarn.kill('SIGTERM');
    await exited;
  }
  own?.done();
  rmSync(temp, { recursive: true, force: true });
});

test('settings_all answers the 13 settings of a fresh home', async () => {
  const r = await call('settings_all', {});
  assert.equal(r.ok, true, r.message);
  assert.deepEqual(Object.keys(r.value), ['APP_THEME', 'IS_ADVANCED_MODE', 'IS_EULA_ACCEPTED', 'IS_PRIVATE_MODE',
    'IS_SETUP_COMPLETED', 'LAST_ACTIVE_SCREEN', 'MAX_PINNED_MESSAGES', 'SETUP_VERSION', 'SHARE_USAGE',
    'TOKEN_HISTORY_LIMIT', 'UPDATE_CHANNEL', 'USAGE_NOTICE_SHOWN', 'USAGE_PREFERENCES']);
  assert.equal(r.value.APP_THEME, 'Light');
  assert.equal(r.value.IS_SETUP_COMPLETED, 'false');
});

test('settings_set stores the value and "tarn:settings" carries its name', async () => {
  const got = await page.evaluate(async () => {
    const seen = [];
    // Resolves once the event stream is open.
    const off = await window.__TARN_HOST__.listen('tarn:settings', (event) => seen.push(event.payload));
    const answer = await window.__e2e.call('settings_set', { name: 'IS_ADVANCED_MODE', value: 'true' });
    const end = Date.now() + 10000;
    while (seen.length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    off();
    return { answer, seen };
  });
  assert.equal(got.answer, null);
  assert.deepEqual(got.seen, [{ name: 'IS_ADVANCED_MODE' }]);
  const all = await call('settings_all', {});
  assert.equal(all.value.IS_ADVANCED_MODE, 'true');
  const file = JSON.parse(readFileSync(join(home, 'data', 'settings.json'), 'utf8'));
  assert.equal(file.IS_ADVANCED_MODE, 'true');
});

test('refusals reach the caller as errors with the exact text', async () => {
  assert.deepEqual(await call('nope', {}), { ok: false, isError: true, message: 'Command nope not found' });
  assert.deepEqual(await call('Settings_all', {}), { ok: false, isError: true, message: 'Command Settings_all not found' });
  assert.deepEqual(await call('settings_set', { name: 'APP_THEME' }), {
    ok: false, isError: true,
    message: 'invalid args `value` for command `settings_set`: command settings_set missing required key value',
  });
  assert.deepEqual(await call('settings_set', { name: 5, value: 'Dark' }), {
    ok: false, isError: true,
    message: 'invalid args `name` for command `settings_set`: invalid type: integer 5, expected a string',
  });
  // Nothing ran.
  assert.equal((await call('settings_all', {})).value.APP_THEME, 'Light');
});

test('app_info answers the build and its label', async () => {
  const r = await call('app_info', {});
  assert.equal(r.ok, true, r.message);
  assert.deepEqual(Object.keys(r.value), ['build', 'label', 'home']);
  assert.deepEqual(r.value.build, { version: '0.5.52', commit: '8d3d99c', time: '2026-10-28T18:55:24Z' });
  assert.equal(r.value.label, '0.5.52 (8d3d99c, 2026-10-28)');
  assert.equal(r.value.home, home);
  const eula = await call('app_eula', {});
  assert.ok(eula.value.startsWith('<!DOCTYPE html>'));
  assert.deepEqual(await call('app_quit_check', {}), { ok: true, value: [] });
});

test('the page reads the media folders of the default home and of the home in use, nothing else', async () => {
  const got = await page.evaluate(async (files) => {
    const out = [];
    for (const file of files) {
      const res = await fetch(window.__TARN_HOST__.assetUrl(file));
      out.push([res.status, res.ok ? await res.text() : '']);
    }
    return out;
  }, media.map(([file]) => file));
  assert.deepEqual(got, media.map(([file, readable]) => (readable ? [200, 'bytes of ' + file] : [403, ''])));
});

test('app_quit ends Tarn with status 0', async () => {
  assert.deepEqual(pageErrors, []);
  // The answer may not reach the page before the loop ends.
  page.evaluate(() => window.__e2e.call('app_quit', {})).catch(() => {});
  const { code, signal } = await Promise.race([exited, new Promise((_, no) => setTimeout(() => no(new Error('Tarn did not end')), 15000))]);
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.equal(existsSync(hostFile), false);
});
