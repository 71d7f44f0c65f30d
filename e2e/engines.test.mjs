// The engines of this computer, against the real Tarn (the tarn-test build, headless) in headless
// Chromium on one home: with an engines folder (TARN_RS_ENGINES) that holds nothing, Chat's setup line,
// a reply, Studio's setup card, the Train setup card and Settings › Runtime each say what to install, and
// nothing is downloaded (the nginx access logs stay empty); then, with the stand-ins put in the folder
// while Tarn runs, Chat's "Try again" finds its engine, a picture refused for want of sd-cli says so on
// its card, and Studio with its model in and no sd-cli asks for the program alone. Screenshots go to
// build/e2e/. Run by scripts/test.d/47-engines.sh.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  called, killTarn, launchChromium, pageIpc as ipc, screenshots, standInEngines, startNginx, startTarn, streamed, videoDownloads,
  waitFor as waitForWithin,
} from './support.mjs';

const root = join(import.meta.dirname, '..');
const build = process.env.TARN_BUILD_DIR || join(root, 'build');
const shots = join(build, 'e2e');
const temp = mkdtempSync(join(tmpdir(), 'tarn-e2e-engines-'));
const home = join(temp, 'home');
const engines = join(temp, 'engines');
const bin = join(temp, 'bin');
const scriptFile = join(temp, 'engine-script.json');

const waitFor = (check, what, ms = 60000) => waitForWithin(check, what, ms);

const WHERE = 'put it on PATH or in the folder that TARN_RS_ENGINES names';
const CHAT_MISSING = `Chat needs llama.cpp's llama-server on this computer, and Tarn found none: ${WHERE}.`;
const VIDEO_MISSING = `The video engine, stable-diffusion.cpp's sd-cli, is not on this computer: ${WHERE}.`;
const PICTURE_MISSING = `The picture engine, stable-diffusion.cpp's sd-cli, is not on this computer: ${WHERE}.`;
const UV_MISSING = `uv is not on this computer: ${WHERE}.`;
const CAPTIONS_MISSING = `Tarn found no llama-server to write the captions: ${WHERE}.`;
const NOT_FOUND = `not found: ${WHERE}`;
const CABIN = 'Draw a cosy wooden cabin by a lake at dusk';

let context;
let downloads;
let tools;
let tarn = null;
let run = null;

// The training tools' host: it serves nothing, and its log must stay empty.
async function toolsHost() {
  const served = join(temp, 'tools');
  mkdirSync(served, { recursive: true });
  const nginx = await startNginx(served, join(temp, 'tools-nginx'), '1m', { tls: true });
  const row = (file) => ({ file, path: `/hub/${file}`, sha256: '0'.repeat(64), bytes: 3000 });
  const file = join(temp, 'train-sources.json');
  writeFileSync(file, JSON.stringify({
    codeHost: nginx.httpsUrl('/owner'), hubHost: nginx.httpsUrl(''), musubiCommit: '0123456789abcdef0123456789abcdef01234567', musubiBytes: 3768944,
    vision: [row('Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf'), row('mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf')], caFile: nginx.certFile,
  }));
  return { env: { TARN_TEST_TRAIN_SOURCES: file }, nginx };
}

async function openPage(page, name) {
  await page.locator('.tq-page-pick').click();
  await page.getByRole('menu').getByRole('menuitemradio', { name: new RegExp(`^${name}`) }).click();
}

// Settings › Runtime, open until `closeSettings`.
async function openRuntime(page) {
  await page.getByRole('button', { name: 'Settings' }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('button', { name: 'Runtime' }).click();
  await settings.getByText('Video and pictures · sd-cli').waitFor();
  return settings;
}
const programRow = (settings, title) => settings.locator('.tq-settings-row').filter({ hasText: title }).locator('.tq-settings-row__description').textContent();
const closeSettings = (settings) => settings.getByRole('button', { name: 'Close' }).click();

before(async () => {
  mkdirSync(shots, { recursive: true });
  mkdirSync(bin, { recursive: true });
  mkdirSync(engines, { recursive: true });
  // An NVIDIA card, so that the Train page offers its setup.
  const rows = join(temp, 'nvidia-rows');
  writeFileSync(rows, '0, NVIDIA GeForce RTX 3060, 12288, 11000, 560.94, 8.6, 3, 40\n');
  writeFileSync(join(bin, 'nvidia-smi'), `#!/bin/sh\nexec /usr/bin/python3 '${join(root, 'tests', 'fakes', 'nvidia-smi')}' --fake-rows='${rows}' "$@"\n`, { mode: 0o755 });
  downloads = await videoDownloads(temp, { rate: '8m', picture: true, chat: true, engines, sd: false });
  tools = await toolsHost();
  writeFileSync(scriptFile, JSON.stringify({
    [CABIN]: { tools: called('call_cabin', 'make_image', 'a cosy wooden cabin by a lake at dusk'), plain: streamed('No picture this time.') },
    '*': streamed('Fine', ', thanks.'),
  }));
  mkdirSync(join(home, 'data'), { recursive: true });
  writeFileSync(join(home, 'data', 'settings.json'), JSON.stringify({
    IS_SETUP_COMPLETED: 'true', SETUP_VERSION: '1', IS_EULA_ACCEPTED: 'true', USAGE_NOTICE_SHOWN: 'true', SHARE_USAGE: 'false',
  }));
  context = await launchChromium(join(temp, 'chromium-'));
  run = await startTarn({
    build, home, context, ms: 30000, onChild: (t) => { tarn = t; },
    // the Python stand-in for nvidia-smi may answer slower than the real query's limit on a busy machine
    env: {
      PATH: `${bin}:${process.env.PATH}`, TARN_RS_UPDATE_URL: join(temp, 'feed'), TARN_RS_USAGE_URL: 'off', TARN_TEST_NVIDIA_SMI_LIMIT_MS: '3600000',
      ...downloads.env, ...tools.env,
    },
    prepare: async (page) => page.setViewportSize({ width: 1280, height: 800 }),
  });
  await run.page.locator('.tq-hub').waitFor();
  await run.page.locator('.tq-starting').waitFor({ state: 'detached', timeout: 60000 });
});

after(async () => {
  await context?.close();
  await killTarn(tarn);
  await downloads?.stop();
  await tools?.nginx.stop();
  rmSync(temp, { recursive: true, force: true });
});

test('with no engine on the computer each page says what to install, and nothing is downloaded', async () => {
  const { page } = run;

  // Chat: the setup line gives the sentence as it stands, and so does a reply.
  const line = page.locator('.ct-setup');
  await waitFor(async () => (await line.textContent().catch(() => '')) === `${CHAT_MISSING} Try again`, 'Chat\'s setup line');
  const chat = await ipc(page, 'chat_setup');
  assert.deepEqual([chat.state, chat.error, chat.engineMissing], ['FAILED', CHAT_MISSING, true]);
  await screenshots(page, shots, 'engines-chat-setup');
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Hello there');
  await box.press('Enter');
  const error = page.locator('.ct-reply').last().locator('.ct-reply__error');
  await error.waitFor();
  assert.equal(await error.textContent(), CHAT_MISSING);

  // Studio: the card offers the model alone; its download is refused at once with the video sentence.
  await openPage(page, 'Studio');
  const setup = page.locator('.vd-setup');
  await setup.waitFor();
  assert.equal(await setup.locator('.body2.text-secondary').textContent(),
    "Clips are made on this computer's GPU. Pick a model: each is a one-time download of the model and its text encoder.");
  await setup.getByRole('button', { name: /^Download Wan Small \(\d+\.\d GB\)$/ }).click();
  await setup.locator('.text-error', { hasText: VIDEO_MISSING }).waitFor();
  assert.equal(await setup.locator('.text-error').textContent(), VIDEO_MISSING);
  assert.equal(await page.getByLabel('Prompt').getAttribute('placeholder'), 'Download the video model to start');
  await screenshots(page, shots, 'engines-studio-setup');

  // Settings › Runtime: each program not found.
  const settings = await openRuntime(page);
  for (const title of ['Video and pictures · sd-cli', 'Chat and captions · llama-server', 'Training · uv']) assert.equal(await programRow(settings, title), NOT_FOUND, title);
  assert.deepEqual((await ipc(page, 'runtime_status')).programs, { 'llama-server': null, 'sd-cli': null, uv: null });
  await screenshots(page, shots, 'engines-runtime');
  await closeSettings(settings);

  assert.equal(downloads.nginx.accessLog(), '', 'no model asked for');
  assert.deepEqual(run.errors, []);
});

test('the Train setup card names the computer\'s uv; with neither program its setup fails at once asking for llama-server, then, with llama-server there, for uv, and nothing is downloaded', async () => {
  const { page } = run;
  await openPage(page, 'Train');
  const card = page.locator('.tr-card');
  await card.getByRole('heading', { name: 'Set up video training' }).waitFor();
  assert.match(await card.locator('p').first().textContent(), /Tarn sets up its own copy in one go, with the uv of this computer: about \d+\.\d GB to download, once\./);
  await card.getByRole('button', { name: /^Set up video training \(/ }).click();
  await card.locator('.tr-failure', { hasText: CAPTIONS_MISSING }).waitFor();
  assert.equal(await card.locator('.tr-failure').textContent(), CAPTIONS_MISSING);
  await screenshots(page, shots, 'engines-train-no-llama-server');

  // llama-server in the engines folder for this try alone: the folder is empty again for the next test.
  standInEngines(engines, { llama: true });
  await card.getByRole('button', { name: 'Try again' }).click();
  await card.locator('.tr-failure', { hasText: UV_MISSING }).waitFor();
  assert.equal(await card.locator('.tr-failure').textContent(), UV_MISSING);
  rmSync(join(engines, 'llama-server'));

  assert.equal(tools.nginx.accessLog(), '', 'no training tool asked for');
  assert.deepEqual(run.errors, []);
});

test('the stand-ins put in place while Tarn runs: Chat\'s Try again finds its engine; a picture without sd-cli is refused on its card; Studio asks for sd-cli alone', async () => {
  const { page } = run;
  standInEngines(engines, { llama: JSON.stringify({ script: scriptFile }) });
  const settings = await openRuntime(page);
  await waitFor(async () => (await programRow(settings, 'Chat and captions · llama-server')) === join(engines, 'llama-server'), 'llama-server found');
  assert.equal(await programRow(settings, 'Video and pictures · sd-cli'), NOT_FOUND);
  await screenshots(page, shots, 'engines-runtime-found');
  await closeSettings(settings);

  // Chat: Try again downloads the model and the computer's engine serves.
  await openPage(page, 'Chat');
  await page.getByRole('button', { name: 'New chat' }).click();
  await page.locator('.ct-setup').getByRole('button', { name: 'Try again' }).click();
  const box = page.getByRole('textbox', { name: 'Message' });
  await waitFor(async () => (await box.getAttribute('placeholder')) === 'Message Tarn', 'Chat\'s model to be ready');

  // A picture: its model asked for, the download refused at once with the picture sentence on the card.
  const asked = downloads.nginx.accessLog();
  await box.fill(CABIN);
  await box.press('Enter');
  const tool = page.locator('.ct-tool').last();
  await tool.getByRole('button', { name: 'Download and make it' }).click();
  await tool.locator('.ct-tool__error').waitFor();
  assert.equal(await tool.locator('.ct-tool__error').textContent(), PICTURE_MISSING);
  await page.locator('.ct-reply').last().getByText('No picture this time.').waitFor();
  assert.equal(downloads.nginx.accessLog().slice(asked.length), '', 'no picture model asked for');

  // Studio with sd-cli: the model comes in; with sd-cli gone again, the card asks for the program alone.
  standInEngines(engines, { sd: join(temp, 'fake-sd') });
  await openPage(page, 'Studio');
  const setup = page.locator('.vd-setup');
  await setup.getByRole('button', { name: /^Download Wan Small/ }).click();
  await setup.waitFor({ state: 'detached', timeout: 120000 });
  rmSync(join(engines, 'sd-cli'));
  await openPage(page, 'Chat');
  await openPage(page, 'Studio');
  await setup.locator('.text-warning', { hasText: VIDEO_MISSING }).waitFor();
  assert.equal(await setup.getByRole('button', { name: /^Download/ }).count(), 0);
  assert.equal(await page.getByLabel('Prompt').getAttribute('placeholder'), "Put stable-diffusion.cpp's sd-cli on this computer to start");
  await screenshots(page, shots, 'engines-studio-no-engine');
  assert.deepEqual(run.errors, []);
});
