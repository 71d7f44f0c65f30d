// Studio against the real Tarn (the tarn-test build, headless) in headless Chromium, on one fresh home:
// the setup card downloading the model from a local nginx (pause, resume by range, cancel), clips through
// their stages with the stand-in sd program of the engines folder, the queue, Stop and Try again, a
// failing clip, Delete, the opener's calls, the kept resolution, the player (drawing, a missing file,
// decoding only while in view) and the keyboard paths. Screenshots go to build/e2e/.
// Run by scripts/test.d/45-studio.sh.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { killTarn, launchChromium, pageIpc as ipc, screenshots, startTarn, videoDownloads, waitFor as waitForWithin } from './support.mjs';

const root = join(import.meta.dirname, '..');
const build = process.env.TARN_BUILD_DIR || join(root, 'build');
const shots = join(build, 'e2e');
const temp = mkdtempSync(join(tmpdir(), 'tarn-e2e-studio-'));
const home = join(temp, 'home');
const videos = join(home, 'videos');

// A loaded machine renders and downloads slowly: the waits are long, and none is a time limit on the work.
const waitFor = (check, what, ms = 60000) => waitForWithin(check, what, ms);

let context;
let downloads;
let tarn = null;
let run = null;

// Every file under a folder, as paths relative to it.
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).map((e) => join(e.parentPath ?? e.path, e.name).slice(dir.length + 1));
}

// A cheap fingerprint of a picture's bytes; the page runs the same function on what it decodes.
function fingerprint(bytes) {
  let h = 2166136261;
  for (let i = 0; i < bytes.length; i += 3) h = Math.imul(h ^ bytes[i], 16777619) >>> 0;
  return `${bytes.length}:${h}`;
}

// The fingerprints of an AVI's frames, in order: its non-empty "00dc" and "00db" chunks, lists walked into.
function frameKeys(file) {
  const b = readFileSync(file);
  const keys = [];
  const walk = (start, end) => {
    for (let at = start; at + 8 <= end;) {
      const id = b.toString('latin1', at, at + 4);
      const size = b.readUInt32LE(at + 4);
      if (id === 'RIFF' || id === 'LIST') walk(at + 12, Math.min(end, at + 8 + size));
      else if ((id === '00dc' || id === '00db') && size > 0) keys.push(fingerprint(b.subarray(at + 8, Math.min(end, at + 8 + size))));
      at += 8 + size + (size & 1);
    }
  };
  walk(0, b.length);
  return keys;
}

// One start of Tarn on the home, past the welcome and the usage notice, with its page open on Studio.
// `prepare` runs on the page before it loads (init scripts, the clock).
async function start(prepare = async () => {}) {
  mkdirSync(join(home, 'data'), { recursive: true });
  const settingsFile = join(home, 'data', 'settings.json');
  if (!existsSync(settingsFile)) {
    writeFileSync(settingsFile, JSON.stringify({ IS_SETUP_COMPLETED: 'true', SETUP_VERSION: '1', IS_EULA_ACCEPTED: 'true', USAGE_NOTICE_SHOWN: 'true', SHARE_USAGE: 'false' }));
  }
  const env = { TARN_RS_UPDATE_URL: join(temp, 'feed'), ...downloads.env };
  const started = await startTarn({
    build, home, env, context, onChild: (t) => { tarn = t; },
    prepare: async (page) => {
      await prepare(page);
      await page.setViewportSize({ width: 1280, height: 800 });
    },
  });
  await openStudio(started.page);
  return started;
}

async function openStudio(page) {
  await page.locator('.tq-hub').waitFor();
  await page.locator('.tq-starting').waitFor({ state: 'detached', timeout: 60000 });
  await page.locator('.tq-page-pick').click();
  await page.getByRole('menu').getByRole('menuitemradio', { name: /^Studio/ }).click();
  await page.locator('.vd-page').waitFor();
}

async function stop() {
  if (!tarn) return;
  tarn.child.kill('SIGTERM');
  const r = await tarn.exited;
  tarn = null;
  return r;
}

// The opener's calls the back end recorded.
const openerCalls = (page) => page.evaluate(async () => (await (await fetch('/__test/record')).json()).filter((c) => c.command.startsWith('plugin:opener|')));

const card = (page, prompt) => page.locator('.vd-clip').filter({ has: page.locator('.vd-clip__prompt', { hasText: prompt }) });
const captionOf = (c) => c.locator('.vd-clip__body > .caption').textContent();
const composer = (page) => page.getByLabel('Prompt');

// Types a prompt from the keys and sends it with Enter.
async function send(page, prompt) {
  await composer(page).focus();
  await page.keyboard.type(prompt);
  await page.keyboard.press('Enter');
  await card(page, prompt).first().waitFor();
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  downloads = await videoDownloads(temp, { rate: '256k', modelBytes: 8_000_000 });
  context = await launchChromium(join(temp, 'chromium-'));
  // The clocks run on Playwright's fake timers so the delete action's disarm can be moved on.
  run = await start(async (page) => {
    await page.clock.install();
  });
});

after(async () => {
  await context?.close();
  await killTarn(tarn);
  await downloads?.stop();
  rmSync(temp, { recursive: true, force: true });
});

test('the setup card: Download, Pause with the other models free, Resume by range, Cancel, then Download until the card goes', async () => {
  const { page } = run;
  const setup = page.locator('.vd-setup');
  await setup.waitFor();
  assert.equal(await composer(page).isDisabled(), true);
  assert.equal(await composer(page).getAttribute('placeholder'), 'Download the video model to start');
  const choices = setup.getByRole('radiogroup', { name: 'Video model' });
  const small = choices.getByRole('radio', { name: /^Wan Small/ });
  const other = choices.getByRole('radio', { name: /^Wan Other/ });
  assert.equal(await small.getAttribute('aria-checked'), 'true');
  await screenshots(page, shots, 'studio-setup');

  // The choices from the keys: Space on the other model brings up its setup, Enter on the first returns.
  await other.focus();
  await page.keyboard.press('Space');
  await waitFor(async () => (await other.getAttribute('aria-checked')) === 'true', 'the other model to be the setup\'s');
  await small.focus();
  await page.keyboard.press('Enter');
  await waitFor(async () => (await small.getAttribute('aria-checked')) === 'true', 'the first model to be the setup\'s again');

  const download = setup.getByRole('button', { name: /^Download Wan Small \(\d+\.\d GB\)$/ });
  await download.focus();
  await page.keyboard.press('Enter');
  const status = setup.locator('.vd-setup__status > .caption');
  await waitFor(async () => /^Downloading… [1-9]\d*%$/.test((await status.textContent().catch(() => '')) ?? ''), 'the download to move');
  assert.equal(await other.isDisabled(), true);
  await screenshots(page, shots, 'studio-download');

  await setup.getByRole('button', { name: 'Pause' }).click();
  await waitFor(async () => /^Paused at \d+%$/.test(await status.textContent()), 'the download to pause');
  assert.equal(await other.isDisabled(), false);
  const before = downloads.nginx.accessLog();
  await setup.getByRole('button', { name: 'Resume' }).click();
  await waitFor(async () => /^Downloading… \d+%$/.test(await status.textContent()), 'the download to go on');

  await setup.getByRole('button', { name: 'Cancel' }).click();
  await download.waitFor();
  // The resume went on from where it stood: a ranged request for the rest (nginx logs a request as it ends).
  await waitFor(() => /^206 bytes=[1-9]\d*-$/m.test(downloads.nginx.accessLog().slice(before.length)), 'a ranged request');
  const partial = () => [...filesUnder(join(home, 'models')), ...filesUnder(join(home, 'runtime', 'downloads'))];
  await waitFor(() => partial().length === 0, 'the partial files to go').catch((e) => assert.fail(`${e.message}: ${partial().join(', ')}`));

  await download.click();
  await setup.waitFor({ state: 'detached', timeout: 180000 });
  assert.equal(await composer(page).isDisabled(), false);
  assert.equal(await composer(page).getAttribute('placeholder'), 'A fox runs through fresh snow at dawn, slow motion, soft light');
  assert.deepEqual(run.errors, []);
});

test('clips: one through its stages to DONE with the player drawing, a second at 4K queued behind it and cancelled', async () => {
  const { page } = run;
  // The model menu from the keys: Enter opens it on the first row, the arrows move, Escape gives the
  // focus back; choosing the model not downloaded yet brings up its setup card.
  const line = page.getByRole('button', { name: /^Wan Small · 1280×720 · / });
  await line.focus();
  await page.keyboard.press('Enter');
  const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? '');
  await waitFor(async () => (await focusedText()).startsWith('Wan Small · Downloaded · '), 'the first row to take the focus');
  await page.keyboard.press('ArrowDown');
  assert.match(await focusedText(), /^Wan Other · \d+\.\d GB · /);
  await page.keyboard.press('Escape');
  assert.equal(await line.evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press('Enter');
  await waitFor(async () => (await focusedText()).startsWith('Wan Small · Downloaded · '), 'the menu again');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  const setup = page.locator('.vd-setup');
  await setup.getByRole('button', { name: /^Download Wan Other \(/ }).waitFor();
  await setup.getByRole('radio', { name: /^Wan Small/ }).click();
  await setup.waitFor({ state: 'detached' });

  downloads.setFakeSd('step-delay=0.15');
  // Shift+Enter breaks the line, Enter sends
  await composer(page).focus();
  await page.keyboard.type('A fox runs');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('through snow');
  await page.keyboard.press('Enter');
  const first = card(page, 'A fox runs');
  await first.waitFor();
  assert.equal(await composer(page).inputValue(), '');
  const stage = first.locator('.vd-render__stage');
  await waitFor(async () => /^Rendering · step \d+ of 20$/.test((await stage.textContent().catch(() => '')) ?? ''), 'the sampling stage');

  // The Output dropdown from the keys: Enter opens it on the chosen row, the arrows move, Enter chooses.
  const output = page.getByRole('button', { name: 'Output resolution' });
  await output.focus();
  await page.keyboard.press('Enter');
  await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('role') === 'option' && document.activeElement.textContent === '720p'), 'the chosen row to take the focus');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await output.textContent(), '4K');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Output resolution');

  await send(page, 'A heron at 4K');
  const second = card(page, 'A heron at 4K');
  assert.equal(await captionOf(second), 'Queued · 4K: starts when the clip before it is done.');
  assert.deepEqual(run.ipc.filter((c) => c.command === 'video_submit').map((c) => c.args), [
    { prompt: 'A fox runs\nthrough snow', modelId: 'wan-small', resolution: '720p' },
    { prompt: 'A heron at 4K', modelId: 'wan-small', resolution: '4k' },
  ]);
  await second.getByRole('button', { name: 'Cancel' }).click();
  await waitFor(async () => (await captionOf(second)) === 'Stopped.', 'the queued clip to stop');

  await first.locator('.vd-player').waitFor({ timeout: 180000 });
  assert.match(await captionOf(first), /^\d+(\.\d)? s · 1280×720 · made in \d+:\d\d · seed \d+ · \d+ [A-Z][a-z]{2}, \d\d:\d\d$/);
  // The player draws the clip: the canvas takes the frame's size and shows more than one colour.
  const canvas = first.locator('canvas.vd-player__canvas');
  await waitFor(async () => (await canvas.evaluate((c) => c.width)) === 1280, 'the first frame to be drawn');
  const colours = await canvas.evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4 * 997) seen.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
    return seen.size;
  });
  assert.ok(colours > 1, `colours on the canvas: ${colours}`);
  assert.equal(await first.getByRole('button', { name: 'Pause' }).count(), 1);

  // A running clip beside the finished one, for a person to look at; slow enough to be stopped.
  downloads.setFakeSd('step-delay=1');
  await send(page, 'Rain on a lake');
  const third = card(page, 'Rain on a lake');
  await waitFor(async () => /^Rendering/.test((await third.locator('.vd-render__stage').textContent().catch(() => '')) ?? ''), 'the third clip to render');
  await screenshots(page, shots, 'studio-queue');

  // Stop on the running clip, then Try again at its resolution.
  await third.getByRole('button', { name: 'Stop' }).click();
  await waitFor(async () => (await captionOf(third)) === 'Stopped.', 'the running clip to stop', 60000);
  downloads.setFakeSd('');
  await third.getByRole('button', { name: 'Try again' }).click();
  await waitFor(() => run.ipc.filter((c) => c.command === 'video_submit').length === 4, 'the retry');
  assert.deepEqual(run.ipc.filter((c) => c.command === 'video_submit').at(-1).args, { prompt: 'Rain on a lake', modelId: 'wan-small', resolution: '4k' });
  await waitFor(async () => (await card(page, 'Rain on a lake').locator('.vd-player').count()) === 1, 'the retried clip to be done', 180000);
  assert.deepEqual(run.errors, []);
});

test('a failing clip shows its error', async () => {
  const { page } = run;
  downloads.setFakeSd('exit=3');
  await send(page, 'A clip that fails');
  const failed = card(page, 'A clip that fails');
  await waitFor(async () => (await failed.getByRole('button', { name: 'Try again' }).count()) === 1, 'the clip to fail', 120000);
  const caption = failed.locator('.vd-clip__body > .caption');
  assert.match(await caption.getAttribute('class'), /text-error/);
  assert.notEqual(await caption.textContent(), '');
  downloads.setFakeSd('');
});

test('Open, Show in folder and Open folder reach the opener; Delete arms, disarms by itself and deletes on a second click', async () => {
  const { page } = run;
  const clips = await ipc(page, 'video_clips');
  const done = clips.find((c) => c.prompt === 'A fox runs\nthrough snow');
  const first = card(page, 'A fox runs');
  await first.getByRole('button', { name: 'Open' }).click();
  await first.getByRole('button', { name: 'Show in folder' }).click();
  await page.getByRole('button', { name: 'Open folder' }).click();
  const calls = await waitFor(async () => {
    const c = await openerCalls(page);
    return c.length >= 3 && c;
  }, 'the opener calls');
  const said = JSON.stringify(calls);
  assert.ok(said.includes(JSON.stringify(done.file)), said);
  assert.ok(said.includes(JSON.stringify(videos)), said);

  // The card actions from the keys: Tab moves along them, Enter arms Delete.
  const del = first.getByRole('button', { name: 'Delete' });
  await first.getByRole('button', { name: 'Reuse prompt' }).focus();
  await page.keyboard.press('Tab');
  assert.equal(await del.evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press('Enter');
  await first.getByRole('button', { name: 'Delete the file?' }).waitFor();
  await page.clock.fastForward(4000);
  await del.waitFor();
  await del.click();
  await first.getByRole('button', { name: 'Delete the file?' }).click();
  await first.waitFor({ state: 'detached' });
  await waitFor(() => !filesUnder(home).some((f) => f.includes(done.id)), 'the clip files to go');
});

test('Reuse takes the prompt, the resolution is kept across a reload, and a missing file shows the caption', async () => {
  const { page } = run;
  const retried = card(page, 'Rain on a lake').filter({ has: page.locator('.vd-player') });
  await page.getByRole('button', { name: 'Output resolution' }).click();
  await page.getByRole('option', { name: '1080p' }).click();
  await retried.getByRole('button', { name: 'Reuse prompt' }).click();
  await waitFor(async () => (await composer(page).evaluate((el) => el === document.activeElement && el.selectionStart === el.value.length)), 'the caret at the end');
  assert.equal(await composer(page).inputValue(), 'Rain on a lake');
  assert.equal(await page.getByRole('button', { name: 'Output resolution' }).textContent(), '4K');

  const clips = await ipc(page, 'video_clips');
  const file = clips.find((c) => c.prompt === 'Rain on a lake' && c.status === 'DONE').file;
  rmSync(file);
  await page.reload();
  await openStudio(page);
  assert.equal(await page.getByRole('button', { name: 'Output resolution' }).textContent(), '4K');
  await card(page, 'Rain on a lake').getByText("This clip can't play here. Use Open to play it in your video player.").waitFor();
});

test('the player from the keys, and an off-screen player decodes nothing until it is back in view', async () => {
  await run.page.close();
  await stop();
  // Each decode is counted, with a fingerprint of its picture, so that a frame can be named.
  run = await start(async (page) => {
    await page.addInitScript({
      content: `(() => {
        const fingerprint = ${fingerprint.toString()};
        const real = window.createImageBitmap.bind(window);
        window.__decodes = [];
        window.createImageBitmap = (blob, ...rest) => {
          const at = window.__decodes.push(null) - 1;
          blob.arrayBuffer().then((b) => { window.__decodes[at] = fingerprint(new Uint8Array(b)); });
          return real(blob, ...rest);
        };
      })();`,
    });
  });
  const { page } = run;
  downloads.setFakeSd('');
  for (const prompt of ['Waves one', 'Waves two', 'Waves three']) await send(page, prompt);
  const newest = card(page, 'Waves three');
  await waitFor(async () => (await newest.locator('.vd-player').count()) === 1, 'the newest clip to be done', 240000);
  const decodes = () => page.evaluate(() => window.__decodes.length);
  const player = newest.locator('.vd-player');

  // Space on the player pauses it, Enter plays it again.
  await waitFor(async () => (await decodes()) > 12, 'a loop and more to be played');
  await player.focus();
  await page.keyboard.press('Space');
  await player.and(page.getByRole('button', { name: 'Play' })).waitFor();
  await page.keyboard.press('Enter');
  await player.and(page.getByRole('button', { name: 'Pause' })).waitFor();

  // Every other player is seen once first, so that it has drawn its first frame and decodes no more.
  await page.setViewportSize({ width: 1280, height: 420 });
  await page.locator('.vd-list').evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await waitFor(() => page.evaluate(() => [...document.querySelectorAll('.vd-player')].every((p) => p.querySelector('canvas').width > 0 || p.querySelector('.vd-player__error'))), 'every player to draw');
  await page.locator('.vd-list').evaluate((el) => { el.scrollTop = 0; });
  await waitFor(() => player.evaluate((el) => el.getBoundingClientRect().top >= 0), 'the newest player in view');
  const back = await decodes();
  await waitFor(async () => (await decodes()) > back + 12, 'the newest player to play on');

  // Out of view: the list scrolled to its end behind a short window.
  await page.locator('.vd-list').evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await waitFor(() => player.evaluate((el) => el.getBoundingClientRect().bottom < el.closest('.vd-list').getBoundingClientRect().top), 'the player out of view');
  // The loop ends after the wait it is in; the count then stays put (a frame lasts 125 ms here).
  let settled = await decodes();
  await waitFor(async () => {
    await page.waitForTimeout(600);
    const now = await decodes();
    const same = now === settled;
    settled = now;
    return same;
  }, 'the loop to end');
  await page.waitForTimeout(1500);
  assert.equal(await decodes(), settled, 'decodes while out of view');

  // Back in view it goes on from the frame it was decoding when it left, and on in order from there.
  await page.locator('.vd-list').evaluate((el) => { el.scrollTop = 0; });
  await waitFor(async () => (await decodes()) > settled + 2, 'decoding to go on in view');
  const frames = frameKeys((await ipc(page, 'video_clips')).find((c) => c.prompt === 'Waves three').file);
  assert.equal(new Set(frames).size, frames.length, 'the clip\'s frames differ from one another');
  const seen = await waitFor(() => page.evaluate(() => (window.__decodes.every((d) => d !== null) ? window.__decodes : null)), 'the fingerprints');
  const at = (i) => frames.indexOf(seen[i]);
  // The count is the page's: another player coming into view may draw its first frame (the same
  // picture) after this one's last decode, so the frame it left is the last one before such draws.
  let last = settled - 1;
  while (last > 0 && at(last) === 0 && at(last - 1) !== frames.length - 1) last -= 1;
  const left = at(last);
  assert.ok(left >= 0, 'the last frame decoded before leaving is one of the clip\'s');
  assert.deepEqual([at(settled), at(settled + 1), at(settled + 2)], [0, 1, 2].map((k) => (left + k) % frames.length));
  assert.deepEqual(run.errors, []);
});
