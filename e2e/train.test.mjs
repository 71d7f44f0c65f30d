// The Train page against the real Tarn (the tarn-test build, headless) in headless Chromium: the
// unavailable card without an NVIDIA card; with the stand-in card, the setup card installing the tool chain
// with the stand-in uv of the engines folder (TARN_RS_ENGINES) from a local nginx over HTTPS (Stop, its
// failure, Try again, done); the base model got in
// Studio; the look form fed by the open dialog and by drops (300 at most, repeats, files of other kinds,
// the estimate, the start request); look runs through the stand-in trainer, llama and sd engines, watched
// in the run view (status, bar, sidebar line, chart, the log's reads, the sample, Stop, failures); runs
// kept on disk in the sidebar and the run view (chart, sample, log, Use it in Studio, Train again,
// Delete); the keyboard paths. Screenshots go to build/e2e/.
// Run by scripts/test.d/46-train.sh.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  killTarn, launchChromium, pageIpc as ipc, screenshots, standInEngines, startNginx, startTarn, videoDownloads, waitFor as waitForWithin,
} from './support.mjs';

const root = join(import.meta.dirname, '..');
const fakes = join(root, 'tests', 'fakes');
const build = process.env.TARN_BUILD_DIR || join(root, 'build');
const shots = join(build, 'e2e');
const temp = mkdtempSync(join(tmpdir(), 'tarn-e2e-train-'));
const home = join(temp, 'home');
const media = join(temp, 'media');
const BASE = 'wan2.1-t2v-1.3b';

// A loaded machine sets up and downloads slowly: the waits are long, and none is a time limit on the work.
const waitFor = (check, what, ms = 60000) => waitForWithin(check, what, ms);

let context;
let downloads;
let tools;
let tarn = null;
let run = null;
const bin = join(temp, 'bin');
const cardRows = join(temp, 'nvidia-rows');

const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
const zip = (out, entries) => {
  const spec = `${out}.json`;
  writeFileSync(spec, JSON.stringify(entries));
  execFileSync('/usr/bin/python3', [join(fakes, 'make_zip.py'), out, spec]);
};

// The training tool chain: uv, the stand-in in the engines folder run with the FAKE_UV switches last
// written by `setUv`; served over HTTPS, musubi-tuner's archive holding the stand-in trainer, and two
// captioning files.
async function trainTools() {
  const served = join(temp, 'tools');
  const commit = '0123456789abcdef0123456789abcdef01234567';
  mkdirSync(join(served, 'hub'), { recursive: true });
  mkdirSync(join(served, 'owner', 'musubi-tuner', 'archive'), { recursive: true });
  const switches = join(temp, 'fake-uv');
  writeFileSync(switches, '');
  standInEngines(downloads.engines, { uv: switches });
  // The trainer reads its switches from a file the tests write (`setMusubi`), so one start serves every run.
  const musubi = join(temp, 'fake-musubi');
  writeFileSync(musubi, '');
  const trainerFile = (f) => {
    const text = readFileSync(join(fakes, 'musubi-tuner', f), 'utf8');
    if (f !== 'tarn_fake.py') return text;
    const reading = 'os.environ.get("FAKE_MUSUBI", "")';
    assert.ok(text.includes(reading), 'the stand-in trainer reads its switches as this test expects');
    return text.replace(reading, `open(${JSON.stringify(musubi)}).read().strip()`);
  };
  const trainer = ['wan_train_network.py', 'wan_cache_latents.py', 'wan_cache_text_encoder_outputs.py', 'tarn_fake.py', 'networks/__init__.py', 'networks/lora_wan.py'];
  zip(join(served, 'owner', 'musubi-tuner', 'archive', `${commit}.zip`),
    trainer.map((f) => ({ name: `musubi-tuner-${commit}/${f}`, data: trainerFile(f) })));
  writeFileSync(join(served, 'hub', 'model.gguf'), 'm'.repeat(3000));
  writeFileSync(join(served, 'hub', 'proj.gguf'), 'p'.repeat(1000));
  const nginx = await startNginx(served, join(temp, 'tools-nginx'), '256k', { tls: true });
  const row = (file, path) => ({ file, path, sha256: sha256(join(served, path)), bytes: statSync(join(served, path)).size });
  const sources = {
    codeHost: nginx.httpsUrl('/owner'),
    hubHost: nginx.httpsUrl(''),
    musubiCommit: commit,
    musubiBytes: 3768944,
    vision: [row('Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf', '/hub/model.gguf'), row('mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf', '/hub/proj.gguf')],
    caFile: nginx.certFile,
  };
  const file = join(temp, 'train-sources.json');
  writeFileSync(file, JSON.stringify(sources));
  return { env: { TARN_TEST_TRAIN_SOURCES: file }, setUv: (text) => writeFileSync(switches, text), setMusubi: (text) => writeFileSync(musubi, text), stop: () => nginx.stop() };
}

// The base model's served weights as tiny GGUF files the training's conversion can read, padded to the
// sizes Studio was told; the DiT holds its patch embedding in ggml's four dimensions, with its bias.
function trainableBase() {
  const models = join(temp, 'served', 'models');
  const tiny = [
    'import gguf, os, sys',
    "patch = {'patch_embedding.weight': ([2, 2, 3, 2], [0.25] * 24), 'patch_embedding.bias': ([2], [0.5, -0.5])}",
    "for path, name, more in ((sys.argv[1], 'blocks.0.self_attn.q.weight', patch), (sys.argv[2], 'token_embd.weight', {})):",
    '    size = os.path.getsize(path)',
    '    gguf.write_tiny(path, {name: ([2, 2], [0.5, 1.0, -2.0, 3.0]), **more})',
    "    with open(path, 'ab') as f: f.write(b'\\0' * (size - os.path.getsize(path)))",
  ].join('\n');
  execFileSync('/usr/bin/python3', ['-c', tiny, join(models, 'base.gguf'), join(models, 'umt5.gguf')], { env: { ...process.env, PYTHONPATH: join(fakes, 'pymods') } });
  const catalog = JSON.parse(downloads.env.TARN_TEST_CATALOG);
  for (const a of catalog.models.flatMap((m) => m.artifacts)) a.sha256 = sha256(join(models, a.file));
  downloads.env.TARN_TEST_CATALOG = JSON.stringify(catalog);
}

// Photos and clips made by ffmpeg; the clips' extension in capitals, as cameras write them, and each long
// enough for a run to cut pieces from it.
function makeMedia() {
  mkdirSync(media, { recursive: true });
  const ffmpeg = (args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args]);
  const photos = ['harbour.png', 'boats.jpg', 'gulls.png', 'rope.jpeg'].map((name, i) => {
    ffmpeg(['-f', 'lavfi', '-i', `testsrc=size=320x240:rate=1,hue=h=${i * 60}`, '-frames:v', '1', join(media, name)]);
    return join(media, name);
  });
  const clips = ['pier.MP4', 'waves.MP4', 'dusk.MP4'].map((name, i) => {
    ffmpeg(['-f', 'lavfi', '-i', `testsrc=duration=3:size=160x120:rate=8,hue=h=${i * 90}`, '-pix_fmt', 'yuv420p', join(media, name)]);
    return join(media, name);
  });
  writeFileSync(join(media, 'notes.txt'), 'not a picture');
  return { photos, clips, text: join(media, 'notes.txt') };
}

// One start of Tarn on `on` (the shared home unless given), past the welcome and the usage notice,
// with its page open on Train.
async function start({ on = home, env = {} } = {}) {
  mkdirSync(join(on, 'data'), { recursive: true });
  const settingsFile = join(on, 'data', 'settings.json');
  if (!existsSync(settingsFile)) {
    writeFileSync(settingsFile, JSON.stringify({ IS_SETUP_COMPLETED: 'true', SETUP_VERSION: '1', IS_EULA_ACCEPTED: 'true', USAGE_NOTICE_SHOWN: 'true', SHARE_USAGE: 'false' }));
  }
  const started = await startTarn({
    build, home: on, context, onChild: (t) => { tarn = t; },
    // The Python stand-in for nvidia-smi may start slower than the real query's limit on a busy
    // machine: the program waits for its answer instead.
    env: { PATH: `${bin}:${process.env.PATH}`, TARN_RS_UPDATE_URL: join(temp, 'feed'), TARN_TEST_NVIDIA_SMI_LIMIT_MS: '3600000', ...downloads.env, ...tools.env, ...env },
    prepare: async (page) => page.setViewportSize({ width: 1280, height: 860 }),
  });
  await started.page.locator('.tq-hub').waitFor();
  await started.page.locator('.tq-starting').waitFor({ state: 'detached', timeout: 60000 });
  await openPage(started.page, 'Train');
  await started.page.locator('.tr-page').waitFor();
  return started;
}

async function openPage(page, name) {
  await page.locator('.tq-page-pick').click();
  await page.getByRole('menu').getByRole('menuitemradio', { name: new RegExp(`^${name}`) }).click();
}

async function stop() {
  if (!tarn) return;
  tarn.child.kill('SIGTERM');
  await tarn.exited;
  await run?.page.close().catch(() => {});
  tarn = null;
}

const testRoute = (page, route, body) => page.evaluate(async ([route, body]) => {
  const r = await fetch(`/__test/${route}`, { method: 'POST', body: JSON.stringify(body) });
  if (!r.ok) throw new Error(`${route}: ${r.status}`);
}, [route, body]);
const sent = (command) => run.ipc.filter((c) => c.command === command).map((c) => c.args);

const tiles = (page) => page.locator('.tr-thumb');
const startCaption = (page) => page.locator('.tr-start__caption').textContent();
const focused = (page) => page.evaluate(() => ({ label: document.activeElement?.getAttribute('aria-label') ?? '', text: document.activeElement?.textContent ?? '' }));

let files;

before(async () => {
  mkdirSync(shots, { recursive: true });
  mkdirSync(bin, { recursive: true });
  // One card that fits a look: 12 GB.
  writeFileSync(cardRows, '0, NVIDIA GeForce RTX 3060, 12288, 11000, 560.94, 8.6, 3, 40\n');
  writeFileSync(join(bin, 'nvidia-smi'), `#!/bin/sh\nexec /usr/bin/python3 '${join(fakes, 'nvidia-smi')}' --fake-rows='${cardRows}' "$@"\n`, { mode: 0o755 });
  files = makeMedia();
  downloads = await videoDownloads(temp, { modelId: BASE });
  // the chat engine writes a look's captions
  standInEngines(downloads.engines, { llama: true });
  trainableBase();
  tools = await trainTools();
  context = await launchChromium(join(temp, 'chromium-'));
});

after(async () => {
  await context?.close();
  await killTarn(tarn);
  await downloads?.stop();
  await tools?.stop();
  rmSync(temp, { recursive: true, force: true });
});

test('without an NVIDIA card the page says training is not available', async () => {
  run = await start({ on: join(temp, 'home-engine'), env: { TARN_RS_INVENTORY: 'engine' } });
  const { page } = run;
  const card = page.locator('.tr-card');
  await card.getByRole('heading', { name: 'Training is not available here' }).waitFor();
  assert.equal(await card.locator('p').textContent(), 'Training needs an NVIDIA graphics card, and none was found.');
  assert.equal(await page.getByRole('heading', { name: 'Train Studio' }).count(), 1);
  assert.deepEqual(run.errors, []);
  await stop();
});

test('the setup card: its facts, the setup stopped, its failure, Try again clearing first, then the form', async () => {
  run = await start();
  const { page } = run;
  const card = page.locator('.tr-card');
  await card.getByRole('heading', { name: 'Set up video training' }).waitFor();
  const facts = card.locator('.tr-fact');
  assert.equal(await facts.nth(0).locator('.body2').textContent(), 'NVIDIA GeForce RTX 3060 · 12 GB');
  assert.equal(await facts.nth(1).locator('.tr-fact__path').textContent(), join(home, 'train'));
  assert.match(await facts.nth(1).locator('.caption').last().textContent(), /^\d+\.\d GB free on that disk/);
  await screenshots(page, shots, 'train-setup');

  tools.setUv('hang');
  const setUp = card.getByRole('button', { name: 'Set up video training (6.2 GB)' });
  await setUp.click();
  const stopButton = card.getByRole('button', { name: 'Stop' });
  await stopButton.waitFor();
  await waitFor(async () => /^Getting PyTorch and the trainer's packages… \d+ [MG]B of about 6\.2 GB$/.test((await card.locator('.tr-row .body2').textContent().catch(() => '')) ?? ''),
    'the setup to reach its PyTorch step', 180000);
  await screenshots(page, shots, 'train-setup-running');
  await stopButton.click();
  const failure = card.locator('.tr-failure');
  await failure.waitFor();
  assert.equal(await failure.textContent(), 'The setup was stopped. Start it again to go on where it was.');

  tools.setUv('');
  const before = run.ipc.length;
  await card.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('heading', { name: 'Clips and photos' }).waitFor({ timeout: 180000 });
  const order = run.ipc.slice(before).map((c) => c.command).filter((c) => c.startsWith('train_install_video'));
  assert.deepEqual(order.slice(0, 2), ['train_install_video_clear', 'train_install_video']);
  assert.deepEqual(run.errors, []);
});

test('the base model is got in Studio: its button picks it there, and coming back opens the form', async () => {
  const { page } = run;
  assert.equal(await startCaption(page), 'Get Wan Small in Studio first: the look is made for it.');
  await page.getByRole('button', { name: /^Get Wan Small in Studio \(\d+ MB\)$/ }).click();
  await page.locator('.vd-page').waitFor();
  const setup = page.locator('.vd-setup');
  await setup.getByRole('radio', { name: /^Wan Small/, checked: true }).waitFor();
  assert.ok(sent('video_setup').some((a) => a.modelId === BASE));
  await setup.getByRole('button', { name: /^Download Wan Small/ }).click();
  await setup.waitFor({ state: 'detached', timeout: 180000 });
  await openPage(page, 'Train');
  await waitFor(async () => (await startCaption(page)) === 'Add a few clips or photos to learn from.', 'the form to know the base model');
  assert.equal(await page.locator('.tr-card .caption.text-tertiary').first().textContent(), 'Wan Small · Fits your card · In Studio');
});

test('a dialog answer of 350 paths: 300 tiles and the message', async () => {
  const { page } = run;
  const paths = Array.from({ length: 350 }, (_, i) => join(media, `missing-${i}.jpg`));
  await testRoute(page, 'dialog-answer', paths);
  await page.getByRole('button', { name: 'Choose clips and photos' }).click();
  await waitFor(async () => (await tiles(page).count()) === 300, '300 tiles');
  await page.getByText('A run takes at most 300 clips and photos; the first 300 were added.').waitFor();
  assert.deepEqual(sent('train_look_thumbs').map((a) => a.paths.length), [300]);
  assert.equal(await page.getByText('300 files cannot be used and will be left out.').count(), 1);
  assert.equal(await page.getByRole('button', { name: 'Add more' }).isDisabled(), true);
  const dialog = (await (await page.evaluate(() => fetch('/__test/record').then((r) => r.json())))).filter((c) => c.command === 'plugin:dialog|open');
  assert.equal(dialog.at(-1).args.options.title, 'Choose the clips and photos to learn from');
  await page.getByRole('button', { name: 'Remove all' }).click();
  assert.equal(await tiles(page).count(), 0);
});

test('drops: the hover state, 3 clips and 4 photos with their estimate, a text file never asked about, a repeat in other letters adding nothing', async () => {
  const { page } = run;
  await testRoute(page, 'drag', { type: 'enter' });
  await page.locator('.tr-drop.tr-drop--hover').waitFor();
  await page.getByText('Let go to add them').waitFor();
  await testRoute(page, 'drop', { paths: [...files.clips, ...files.photos, files.text] });
  await waitFor(async () => (await tiles(page).count()) === 7, '7 tiles');
  assert.equal(await page.locator('.tr-drop--hover').count(), 0);
  assert.equal(await page.locator('.tr-counts').textContent(), '3 clips and 4 photos · Good: steady shots, each a few seconds or more, teach it best.');
  assert.equal(await startCaption(page), 'About 57 min on your card, then it makes a sample clip. Studio waits while it trains. You can leave this page.');
  // the photos show their small pictures, the clips their size
  await waitFor(() => page.locator('.tr-thumb img').evaluateAll((imgs) => imgs.length === 4 && imgs.every((i) => i.complete && i.naturalWidth > 0)), 'the photos to draw');
  assert.match(await page.locator('.tr-thumb', { hasText: 'pier.MP4' }).textContent(), /^pier\.MP4\d+ MB$/);

  const asked = sent('train_look_thumbs').length;
  await testRoute(page, 'drop', { paths: [files.clips[0].replace('pier.MP4', 'PIER.mp4')] });
  await page.getByText(/^Those are not clips or photos Tarn can learn from/).waitFor();
  assert.equal(sent('train_look_thumbs').length, asked);
  assert.equal(await tiles(page).count(), 7);
  assert.ok(sent('train_look_thumbs').every((a) => !a.paths.includes(files.text)));
  await screenshots(page, shots, 'train-form');
  assert.deepEqual(run.errors, []);
});

test('from the keys: a tile remove button shows on focus, Advanced, Passes, Start sends the request', async () => {
  const { page } = run;
  // Shift+Tab from Add more reaches the last tile's remove button, which shows once focused. The stand-in
  // trainer takes .jpg and .png photos only: the run goes on without the .jpeg.
  await page.getByRole('button', { name: 'Add more' }).focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focused(page)).label, 'Remove rope.jpeg');
  const remove = page.getByRole('button', { name: 'Remove rope.jpeg' });
  await waitFor(async () => (await remove.evaluate((el) => getComputedStyle(el).opacity)) === '1', 'the remove button to show');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await tiles(page).count()) === 6, 'the tile to go');

  await page.getByLabel('Name').focus();
  await page.keyboard.type('Harbour');
  const advanced = page.getByRole('button', { name: 'Advanced' });
  await advanced.focus();
  await page.keyboard.press('Enter');
  assert.equal(await advanced.getAttribute('aria-expanded'), 'true');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), 'Auto');
  await page.keyboard.type('50');
  // 3 clips and 3 photos at 40 passes: 600 steps
  assert.match(await startCaption(page), /^About 57 min on your card, then/);
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).text, 'Start training');
  // a run slow enough to watch on a loaded machine: forty steps, 1.5 s each
  tools.setMusubi('steps=40,step-delay=1.5');
  await page.keyboard.press('Enter');
  await waitFor(() => sent('train_start_look').length === 1, 'the start request');
  assert.deepEqual(sent('train_start_look')[0], { request: { name: 'Harbour', files: [...files.clips, ...files.photos.slice(0, 3)], fromRun: null, epochs: 40 } });
  await page.getByRole('heading', { name: 'Harbour' }).waitFor();
  assert.equal(await page.locator('.tc-session-item[aria-current="page"] .tc-session-item__title').textContent(), 'Harbour');
});

const shownRow = (page) => page.locator('.tc-session-item[aria-current="page"]');
const statusOf = (page) => page.locator('.tr-status .body2').textContent();

test('the run started: its events move the status, the bar, the sidebar line and the chart; the log is read while it works; then its sample plays', async () => {
  const { page } = run;
  await waitFor(async () => /^Training · step ([1-9]|[1-3]\d) of 40( ·|$)/.test(await statusOf(page)), 'the run to train', 240000);
  const bar = page.locator('.tr-card').first().locator('[role="progressbar"]');
  await waitFor(async () => Number(await bar.getAttribute('aria-valuenow')) > 0, 'the bar to move');
  assert.match(await shownRow(page).locator('.caption').textContent(), /^Training · \d+%$/);
  assert.equal(await shownRow(page).locator('.tc-session-item__end').count(), 1, 'the live dot');
  await page.getByRole('img', { name: /^Loss from 0\.10 to 0\.0\d$/ }).waitFor();

  // the log, read again while the run works, shows what the trainer writes meanwhile
  const id = (await ipc(page, 'train_runs')).find((r) => r.name === 'Harbour').id;
  await page.getByRole('button', { name: 'Show the log' }).click();
  await waitFor(() => sent('train_log').filter((a) => a.id === id).length >= 2, 'the log to be read again');
  await screenshots(page, shots, 'train-run-live');

  await waitFor(async () => (await statusOf(page)) === 'Ready in Studio', 'the run to be ready', 240000);
  assert.equal(await shownRow(page).locator('.tc-session-item__end').count(), 0);
  assert.match(await page.locator('.tr-log').textContent(), /INFO: training 40 steps/);
  // each clip became a piece, and the photos went in as they are
  assert.match(await page.locator('.tr-details > .caption').textContent(), /^3 pieces and 3 photos · 40 passes · /);
  assert.match(await page.locator('.tr-chart__scale').textContent(), /^0\.0\d – 0\.10step 40 of 40$/);
  const canvas = page.locator('.tr-card canvas.vd-player__canvas');
  await waitFor(async () => (await canvas.count()) === 1 && (await canvas.evaluate((c) => c.width)) > 0, 'the sample to be drawn', 120000);
  await page.getByRole('button', { name: 'Pause' }).waitFor();
  assert.deepEqual(run.errors, []);
});

test('the ready run: Use it in Studio picks the look there, Train again fills the form, Delete this run returns to the form', async () => {
  const { page } = run;
  const made = (await ipc(page, 'train_runs')).find((r) => r.name === 'Harbour');
  assert.match(made.modelId, /^look:/);
  await page.getByRole('button', { name: 'Use it in Studio' }).click();
  await page.locator('.vd-page').waitFor();
  await waitFor(() => sent('video_setup').some((a) => a.modelId === made.modelId), 'Studio to read the look\'s setup');
  await openPage(page, 'Train');
  await page.getByRole('heading', { name: 'Harbour' }).waitFor();

  await page.getByRole('button', { name: 'Train again' }).click();
  await page.getByText(/^The pieces and photos of the earlier run \(3 clips and 3 photos\)/).waitFor();
  assert.equal(await page.getByLabel('Name').inputValue(), 'Harbour');
  await page.locator('.tc-session-item', { hasText: 'Harbour' }).click();
  await page.getByRole('button', { name: 'Delete this run' }).click();
  await page.getByRole('heading', { name: 'Clips and photos' }).waitFor();
  await waitFor(async () => (await page.locator('.tc-session-item').count()) === 0, 'the run to leave the sidebar');
  assert.deepEqual(run.errors, []);
});

test('Stop during training; failed runs: out of memory in one line, another failure with its log\'s last lines', async () => {
  const { page } = run;
  tools.setMusubi('hang');
  await testRoute(page, 'drop', { paths: [...files.clips, ...files.photos.slice(0, 3)] });
  await waitFor(async () => (await tiles(page).count()) === 6, '6 tiles');
  await page.getByLabel('Name').fill('Pier');
  await page.getByRole('button', { name: 'Start training' }).click();
  await page.getByRole('heading', { name: 'Pier' }).waitFor();
  // the stand-in trainer hangs once it is started: the run is past its caches
  await waitFor(async () => ['Loading the model onto the graphics card', 'Training'].includes(await statusOf(page)), 'the trainer to start', 240000);
  // the log while the run works: read at once, then every 2 s on the page's clock, and no more once closed
  const id = (await ipc(page, 'train_runs')).find((r) => r.name === 'Pier').id;
  const reads = () => sent('train_log').filter((a) => a.id === id).length;
  // the page's clock stands still but for the tests' own steps
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await page.getByRole('button', { name: 'Show the log' }).click();
  await waitFor(() => reads() === 1, 'the log to be read at once');
  await page.clock.runFor(1900);
  assert.equal(reads(), 1);
  for (const n of [2, 3]) {
    await page.clock.runFor(2000);
    await waitFor(() => reads() === n, `read ${n} of the log`);
  }
  await page.getByRole('button', { name: 'Hide the log' }).click();
  await page.clock.runFor(6000);
  assert.equal(reads(), 3);
  await page.clock.resume();

  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await waitFor(async () => (await statusOf(page)) === 'Stopped', 'the run to stop');
  const stopped = (await ipc(page, 'train_runs')).find((r) => r.name === 'Pier');
  assert.equal(await page.locator('.tr-status + p').textContent(),
    stopped.error ?? 'You stopped it. What it learned so far was not kept.');
  assert.equal(await page.getByRole('button', { name: 'Stop', exact: true }).count(), 0,
    JSON.stringify(await page.getByRole('button').allTextContents()));

  // out of memory: the known one-line reading; a trainer that ends badly otherwise: its log's last lines
  const failing = [
    { switches: 'oom', runs: 2, shown: '.tr-card p.text-error', text: (t) => t === 'The graphics card ran out of memory. Pick a smaller model, a shorter longest example, or close what else uses the card.' },
    { switches: 'steps=2,exit=3', runs: 3, shown: '.tr-failure', text: (t) => t.includes('\n') && t.includes('INFO: training 2 steps') },
  ];
  for (const { switches, runs, shown, text } of failing) {
    tools.setMusubi(switches);
    await page.getByRole('button', { name: 'Train again' }).click();
    await page.getByText(/^The pieces and photos of the earlier run/).waitFor();
    await page.getByRole('button', { name: 'Start training' }).click();
    await waitFor(async () => (await ipc(page, 'train_runs')).length === runs, `the run with ${switches}`);
    await waitFor(async () => (await statusOf(page).catch(() => '')) === 'It did not finish', `the run with ${switches} to fail`, 240000);
    const failure = await page.locator(shown).textContent();
    assert.ok(text(failure), `${switches}: ${failure}`);
  }
  await screenshots(page, shots, 'train-run-failed');

  // both go, from the run view
  for (let left = 2; left >= 0; left -= 1) {
    await page.locator('.tc-session-item').first().click();
    await page.getByRole('button', { name: 'Delete this run' }).click();
    await page.getByRole('heading', { name: 'Clips and photos' }).waitFor();
    await waitFor(async () => (await page.locator('.tc-session-item').count()) === left, 'the run to leave the sidebar');
  }
  assert.deepEqual(run.errors, []);
});

// Two runs kept on disk from earlier: a ready look with its sample, losses and log, and a failed one.
function keepRuns() {
  const runs = join(home, 'train', 'runs');
  const looks = join(home, 'add-ons', 'looks');
  const samples = join(home, 'videos', 'looks');
  mkdirSync(looks, { recursive: true });
  mkdirSync(samples, { recursive: true });
  const sample = join(samples, 'harbour-dusk.avi');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=208x120:rate=8', '-c:v', 'mjpeg', '-q:v', '5', sample]);
  writeFileSync(join(looks, 'harbour-dusk.safetensors'), 'weights');
  writeFileSync(join(looks, 'harbour-dusk.json'), JSON.stringify({ slug: 'harbour-dusk', name: 'Harbour dusk', base: BASE, strength: 1, run: '20261201-101500-a1b2', createdAt: '2026-12-01T11:02:00Z' }));
  const record = (over) => ({
    name: 'Harbour dusk', base: BASE, baseName: 'Wan Small', examples: 7, source: '3 clips and 4 photos',
    options: { epochs: 38, learningRate: 0.0002, rank: 32, maxLength: 512, fourBit: false },
    fetchDone: 0, fetchTotal: 0, epoch: 38, secondsLeft: null, modelBytes: 0, kind: 'look', ...over,
  });
  const write = (r, log) => {
    mkdirSync(join(runs, r.id), { recursive: true });
    writeFileSync(join(runs, r.id, 'run.json'), JSON.stringify(r));
    writeFileSync(join(runs, r.id, 'train.log'), log);
  };
  write(record({
    id: '20261201-101500-a1b2', status: 'ready', createdAt: '2026-12-01T10:15:00Z', finishedAt: '2026-12-01T11:02:00Z',
    step: 608, totalSteps: 608, losses: [[1, 0.42], [100, 0.31], [200, 0.27], [300, 0.22], [400, 0.2], [500, 0.17], [608, 0.15]],
    gpuMem: '7.1 GB', error: null, modelId: 'look:harbour-dusk', modelFile: join(looks, 'harbour-dusk.safetensors'), modelBytes: 87_000_000,
    look: { files: 7, pieces: 12, photos: 4, epochs: 38, stage: 'sample', strength: 1, look: 'harbour-dusk', sample, samplePrompt: 'A harbour at dusk, boats rocking' },
  }), 'caching latents\nstep 608/608 loss 0.15\nsaved the look\n');
  write(record({
    id: '20261130-090000-c3d4', name: 'Night market', status: 'failed', createdAt: '2026-11-30T09:00:00Z', finishedAt: '2026-11-30T09:20:00Z',
    step: 12, totalSteps: 400, losses: [[12, 0.5]], gpuMem: null, error: 'torch.OutOfMemoryError: CUDA out of memory.\nTried to allocate 2.00 GiB', modelId: null, modelFile: null,
    look: { files: 5, pieces: 8, photos: 2, epochs: 25, stage: 'train', strength: 1, look: null, sample: null, samplePrompt: null },
  }), '');
}

test('kept runs: the sidebar from the keys, the run view with chart, sample and log, Use it in Studio, Train again, Delete', async () => {
  await stop();
  keepRuns();
  run = await start();
  const { page } = run;
  const rows = page.locator('.tc-session-item');
  await waitFor(async () => (await rows.count()) === 2, 'the two kept runs');
  assert.equal(await rows.nth(0).textContent(), 'Harbour duskWan Small · 3 clips and 4 photos');
  assert.equal(await rows.nth(1).textContent(), 'Night marketFailed · Wan Small · 3 clips and 4 photos');
  assert.equal(await rows.nth(0).getAttribute('title'), 'Harbour dusk\nWan Small · 3 clips and 4 photos');

  // New look, then the rows, from the keys
  await page.getByRole('button', { name: 'New look' }).focus();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Harbour dusk' }).waitFor();
  assert.equal(await rows.nth(0).getAttribute('aria-current'), 'page');
  assert.equal(await page.locator('.tr-status').textContent(), 'Ready in Studio');
  const chart = page.getByRole('img', { name: 'Loss from 0.42 to 0.15' });
  await chart.waitFor();
  assert.equal(await page.locator('.tr-chart__scale').textContent(), '0.15 – 0.42step 608 of 608');
  const box = await chart.boundingBox();
  assert.ok(box.height === 160 && box.width > 600, `chart box ${JSON.stringify(box)}`);
  // the sample plays: its frames reach the canvas
  const canvas = page.locator('.tr-card canvas.vd-player__canvas');
  await waitFor(async () => (await canvas.evaluate((c) => c.width)) === 208, 'the sample to be drawn');
  await page.getByRole('button', { name: 'Pause' }).waitFor();
  await page.getByText('A harbour at dusk, boats rocking').waitFor();
  assert.equal(await page.locator('.tr-details > .caption').textContent(), '12 pieces and 4 photos · 38 passes · learning rate 0.0002 · rank 32 · Graphics memory at most: 7.1 GB');
  await page.getByRole('button', { name: 'Show the log' }).click();
  await waitFor(async () => (await page.locator('.tr-log').textContent()).trimEnd() === 'caching latents\nstep 608/608 loss 0.15\nsaved the look', 'the log');
  assert.deepEqual(sent('train_log'), [{ id: '20261201-101500-a1b2' }]);
  await screenshots(page, shots, 'train-run');

  await page.getByRole('button', { name: 'Use it in Studio' }).click();
  await page.locator('.vd-page').waitFor();
  await waitFor(() => sent('video_setup').some((a) => a.modelId === 'look:harbour-dusk'), 'Studio to read the look\'s setup')
    .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(sent('video_setup'))} ${JSON.stringify(run.errors)}`));
  await openPage(page, 'Train');
  await page.getByRole('heading', { name: 'Harbour dusk' }).waitFor();

  // the failed one: its failure as written, Train again fills the form, Delete returns to the form
  await rows.nth(1).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Night market' }).waitFor();
  assert.equal(await page.locator('.tr-failure').textContent(), 'torch.OutOfMemoryError: CUDA out of memory.\nTried to allocate 2.00 GiB');
  assert.equal(await page.getByRole('img', { name: /^Loss from/ }).count(), 0);
  await page.getByRole('button', { name: 'Train again' }).click();
  await page.getByText('The pieces and photos of the earlier run (3 clips and 4 photos), with their descriptions').waitFor();
  assert.equal(await page.getByLabel('Name').inputValue(), 'Night market');
  assert.match(await startCaption(page), /^About as long as the earlier run, then/);
  await rows.nth(1).click();
  await page.getByRole('button', { name: 'Delete this run' }).click();
  await page.getByRole('heading', { name: 'Clips and photos' }).waitFor();
  await waitFor(async () => (await rows.count()) === 1, 'the deleted run to leave the sidebar');
  assert.equal(existsSync(join(home, 'train', 'runs', '20261130-090000-c3d4')), false);
  assert.deepEqual(run.errors, []);
});

test('a card too small for a look warns on the form', async () => {
  const { page } = run;
  writeFileSync(cardRows, '0, NVIDIA GeForce GTX 1060, 6144, 5000, 560.94, 6.1, 3, 40\n');
  await waitFor(async () => (await ipc(page, 'train_state')).gpuName === 'NVIDIA GeForce GTX 1060', 'the card to be read again');
  await page.reload();
  await page.locator('.tq-starting').waitFor({ state: 'detached', timeout: 60000 });
  await openPage(page, 'Train');
  await page.getByText('Training needs a 8 GB graphics card, and yours has 6 GB: it would run out of memory.').waitFor();
  assert.equal(await page.locator('.tr-card .caption.text-tertiary').first().textContent(), 'Wan Small · Needs a 8 GB card · In Studio');
  await stop();
});
