// Chat against the real Tarn (the tarn-test build, headless) on one home, the stand-in chat engine in the
// engines folder (TARN_RS_ENGINES): Chat's model comes from this test's own server through a
// catalogue of the test's own, so its download can be held (a close meets the quit dialog) and then let
// through. Run by scripts/test.d/45-chat.sh.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  called, chatModel as chatModelAt, closeRun, gguf, installVideoModel, launchChromium, role, piece, standInEngines, startTarn, streamed, videoDownloads,
  waitFor as waitForWithin,
} from './support.mjs';

const root = join(import.meta.dirname, '..');
const build = process.env.TARN_BUILD_DIR || join(root, 'build');
const shots = join(build, 'e2e');
const temp = mkdtempSync(join(tmpdir(), 'tarn-e2e-chat-'));
const home = join(temp, 'home');
const hostFile = join(home, 'runtime', 'host.json');
const record = join(temp, 'engine-record');
const scriptFile = join(temp, 'engine-script.json');

const waitFor = (check, what, ms = 30000) => waitForWithin(check, what, ms);

const MODEL = gguf(400000);

// The model server: while `holding`, it sends the first bytes of the model and then waits.
let holding = true;
let heldResponses = [];
const server = createServer((req, res) => {
  if (req.url !== '/models/test-chat.gguf') { res.writeHead(404).end(); return; }
  // A download cut off by a quit picks up where it stopped.
  const from = Number(/^bytes=(\d+)-$/.exec(req.headers.range ?? '')?.[1] ?? 0);
  const body = MODEL.subarray(from);
  const head = { 'Content-Length': body.length, 'Content-Type': 'application/octet-stream' };
  if (from > 0) res.writeHead(206, { ...head, 'Content-Range': `bytes ${from}-${MODEL.length - 1}/${MODEL.length}` });
  else res.writeHead(200, head);
  if (!holding) { res.end(body); return; }
  res.write(body.subarray(0, 1000));
  heldResponses.push({ res, rest: body.subarray(1000) });
});
// Lets the held downloads finish, and those that come later go through at once.
function letModelThrough() {
  holding = false;
  for (const { res, rest } of heldResponses.splice(0)) res.end(rest);
}
const serverUrl = () => `http://127.0.0.1:${server.address().port}`;

const chatModel = () => chatModelAt(serverUrl() + '/models/test-chat.gguf', MODEL);
const catalog = () => JSON.stringify({ schema: 2, defaultChatModel: 'test-chat', models: [chatModel()] });

// The engines this computer has: the stand-in chat engine, and Studio's once the tools' test adds it.
const engines = join(temp, 'engines');

// A hub that has been set up before, with the notice answered, and the stand-in engine on the computer.
function writeHome() {
  mkdirSync(join(home, 'data'), { recursive: true });
  writeFileSync(join(home, 'data', 'settings.json'), JSON.stringify({
    APP_THEME: 'Light', IS_SETUP_COMPLETED: 'true', SETUP_VERSION: '1', LAST_ACTIVE_SCREEN: 'hub',
    SHARE_USAGE: 'false', USAGE_NOTICE_SHOWN: 'true',
  }));
  mkdirSync(record, { recursive: true });
  standInEngines(engines, { llama: JSON.stringify({ record, script: scriptFile }) });
  writeFileSync(scriptFile, '{}');
}

let context;
let tarn = null;
let downloads = null;

// `more` adds to or replaces the environment (the catalogue and engines of the tools' test).
async function start(more = {}) {
  const env = {
    TARN_RS_BACKEND: 'CPU', TARN_RS_UPDATE_URL: join(temp, 'no-feed'), TARN_RS_USAGE_URL: 'off', TARN_TEST_CATALOG: catalog(), TARN_RS_ENGINES: engines, ...more,
  };
  const run = await startTarn({ build, home, env, context, ms: 30000, onChild: (t) => { tarn = t; } });
  tarn = run;
  await run.page.locator('.tq-hub').waitFor();
  await run.page.locator('.tq-starting').waitFor({ state: 'detached' });
  return run;
}

async function ended(run, what) {
  let timer;
  const late = new Promise((_, no) => { timer = setTimeout(() => no(new Error(what + ': Tarn did not end')), 30000); });
  const r = await Promise.race([run.exited, late]).finally(() => clearTimeout(timer));
  tarn = null;
  assert.deepEqual(r, { code: 0, signal: null }, what);
  assert.equal(existsSync(hostFile), false);
}

// The page in both themes, for a person to look at.
async function screenshotBoth(page, name, height = 800) {
  await page.setViewportSize({ width: 1280, height });
  const own = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  for (const t of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), t);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shots, `${name}-${t}.png`) });
  }
  await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), own);
}

async function invoke(page, command, args = {}) {
  return page.evaluate(async ([command, args]) => {
    const r = await fetch('/__ipc/' + command, { method: 'POST', body: JSON.stringify(args) });
    return r.json();
  }, [command, args]);
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  writeHome();
  context = await launchChromium(join(temp, 'chromium-'));
});

afterEach(async () => {
  tarn = await closeRun(context, tarn);
});

after(async () => {
  if (context) await context.close();
  await downloads?.stop();
  for (const { res } of heldResponses) res.destroy();
  server.close();
  rmSync(temp, { recursive: true, force: true });
});

test('while the hub\'s chat_prepare downloads Chat\'s model, a close request meets the quit dialog, and Quit ends Tarn', async () => {
  const run = await start();
  const { page } = run;
  await waitFor(() => heldResponses.length === 1, 'the model download to start');
  await waitFor(async () => (await invoke(page, 'chat_setup')).state === 'DOWNLOADING', 'Chat\'s setup downloading');

  // The window's own close request: the back end says what quitting would stop.
  await page.evaluate(() => fetch('/__test/close-request', { method: 'POST' }));
  const quit = page.getByRole('dialog').filter({ hasText: 'Quit Tarn?' });
  await quit.waitFor();
  assert.deepEqual(await quit.locator('.tq-quit__reasons li').allTextContents(), ["Chat's model is downloading."]);
  // Cancel keeps Tarn and the download.
  await quit.getByRole('button', { name: 'Cancel' }).click();
  await quit.waitFor({ state: 'detached' });
  assert.equal(tarn.child.exitCode, null);
  await page.evaluate(() => fetch('/__test/close-request', { method: 'POST' }));
  await quit.waitFor();
  await quit.getByRole('button', { name: 'Quit anyway' }).click();
  await ended(run, 'quitting while Chat\'s model downloads');
  const asked = run.ipc.map((c) => c.command).filter((c) => c === 'app_quit_check' || c === 'app_quit');
  assert.deepEqual(asked, ['app_quit_check', 'app_quit_check', 'app_quit']);
  assert.deepEqual(run.errors, []);
  for (const { res } of heldResponses.splice(0)) res.destroy();
});

const MARKDOWN = 'Here is **how**: <b>raw</b> and <script>alert(1)</script>.\n\n| step | what |\n|---|---|\n| 1 | shade |\n\n' +
  "See [the guide](https://example.org/gpu's) or https://example.org/more and ![a chip](https://example.org/chip.png).";
const SCRIPT = {
  'Explain how a GPU makes pictures, simply': streamed(...MARKDOWN.match(/[\s\S]{1,12}/g)),
  'Tell me a long story': [role, piece('Once upon a time'), { stall: true }],
  'Write many lines': [role, piece('Line 0'), { stall: true }],
  'Break please': [role, piece('Half'), { crash: true }],
  '*': streamed('Fine', ', thanks.'),
};

const lastRequestId = (run) => run.ipc.filter((c) => c.command === 'chat_complete').at(-1).args.requestId;
async function delta(page, requestId, text) {
  await page.evaluate(async (payload) => {
    await fetch('/__test/emit', { method: 'POST', body: JSON.stringify({ name: 'tarn:chat', payload }) });
  }, { kind: 'delta', requestId, text });
}

test('Chat\'s model comes in while a first message waits; the reply streams as Markdown, Stop keeps what was written, the list follows unless scrolled up', async () => {
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  const run = await start();
  const { page } = run;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: run.host.url.replace(/\/$/, '') });
  const setupLine = page.locator('.ct-setup');
  await waitFor(async () => /^Getting Tarn ready · downloading Test Chat, \d+% of 0\.0 GB\. You can type now; it answers once it's in\.$/.test(
    (await setupLine.textContent().catch(() => '')) ?? ''), 'the download line');
  const box = page.getByRole('textbox', { name: 'Message' });
  assert.equal(await box.getAttribute('placeholder'), 'Message Tarn: it answers as soon as its model is in');
  assert.ok(await box.evaluate((el) => el === document.activeElement), 'the caret is in the composer');
  await screenshotBoth(page, 'chat-greeting');

  // A suggestion sends at once; the writing dots show until the model is in and the reply streams.
  await box.fill('left alone');
  await page.getByRole('button', { name: 'Explain how a GPU makes pictures, simply' }).click();
  assert.equal(await box.inputValue(), '');
  await page.locator('.ct-user__bubble', { hasText: 'Explain how a GPU makes pictures, simply' }).waitFor();
  const dots = page.getByRole('status', { name: 'Tarn is writing' });
  await dots.waitFor();
  letModelThrough();
  const reply = page.locator('.ct-reply').last();
  await reply.locator('.ct-markdown').first().waitFor();
  await dots.waitFor({ state: 'detached' });
  await setupLine.waitFor({ state: 'detached' });
  assert.equal(await box.getAttribute('placeholder'), 'Message Tarn');
  await reply.getByRole('button', { name: 'Copy' }).waitFor();
  await screenshotBoth(page, 'chat-conversation');
  const md = reply.locator('.ct-markdown');
  const text = await md.textContent();
  assert.ok(text.includes('<b>raw</b> and <script>alert(1)</script>'), text);
  assert.equal(await md.locator('b, script, a, img').count(), 0);
  assert.deepEqual(await md.locator('td').allTextContents(), ['1', 'shade']);
  assert.deepEqual(await md.locator('span.ct-link').evaluateAll((els) => els.map((e) => [e.textContent, e.title])), [
    ['the guide', "https://example.org/gpu's"], ['https://example.org/more', 'https://example.org/more'],
  ]);
  assert.ok(text.includes('or https://example.org/more and a chip.'), text);
  await reply.getByRole('button', { name: 'Copy' }).click();
  await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === MARKDOWN, 'the reply on the clipboard');
  const stream = run.ipc.filter((c) => c.command === 'chat_complete')[0].args;
  assert.equal(stream.messages[0].role, 'system');
  assert.deepEqual(stream.tools.map((t) => t.function.name), ['make_video', 'make_image']);

  // Stop keeps what was written; Enter on a blank composer or while busy sends nothing.
  await box.fill('Tell me a long story');
  await box.press('Enter');
  await reply.getByText('Once upon a time').waitFor();
  const asked = () => run.ipc.filter((c) => c.command === 'chat_complete').length;
  const before = asked();
  await box.fill('not now');
  await box.press('Enter');
  assert.equal(await box.inputValue(), 'not now');
  await page.getByRole('button', { name: 'Stop' }).click();
  const story = page.locator('.ct-reply').last();
  await story.getByRole('button', { name: 'Copy' }).waitFor();
  assert.equal((await story.locator('.ct-markdown').textContent()).trim(), 'Once upon a time');
  await box.fill('   ');
  await box.press('Enter');
  assert.equal(asked(), before);
  assert.ok(run.ipc.some((c) => c.command === 'chat_stop'));

  // Following: pieces keep the list at its bottom until it is scrolled up 100 px, and again once back there.
  await box.fill('Write many lines');
  await box.press('Enter');
  const list = page.locator('.ct-list');
  await page.locator('.ct-reply').last().getByText('Line 0').waitFor();
  const id = lastRequestId(run);
  const gap = () => list.evaluate((el) => Math.round(el.scrollHeight - el.scrollTop - el.clientHeight));
  let n = 1;
  const more = async (lines) => {
    for (let i = 0; i < lines; i++, n++) await delta(page, id, `\n\nLine ${n}`);
    await page.locator('.ct-reply').last().getByText(`Line ${n - 1}`, { exact: true }).waitFor();
  };
  await more(40);
  assert.ok((await gap()) < 2, 'the list followed');
  // The page hears a scroll on the next frame: only then is it scrolled up for the list.
  const scrolled = (by) => list.evaluate((el, by) => new Promise((done) => {
    el.addEventListener('scroll', () => requestAnimationFrame(() => done()), { once: true });
    el.scrollTop = by === 'bottom' ? el.scrollHeight : el.scrollTop + by;
  }), by);
  await scrolled(-100);
  assert.ok((await gap()) >= 99, 'scrolled up');
  const top = await list.evaluate((el) => el.scrollTop);
  await more(10);
  assert.equal(await list.evaluate((el) => el.scrollTop), top, 'scrolled up, the list stays');
  await scrolled('bottom');
  assert.ok((await gap()) < 2, 'back at the bottom');
  await more(10);
  assert.ok((await gap()) < 2, 'back at the bottom, the list follows again');
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.getByRole('button', { name: 'Send' }).waitFor();

  // A reply that breaks off shows its error under what it had written.
  await box.fill('Break please');
  await box.press('Enter');
  const broken = page.locator('.ct-reply').last();
  await broken.locator('.ct-reply__error').waitFor();
  assert.ok((await broken.locator('.ct-reply__error').textContent()).length > 0);
  assert.deepEqual(run.errors, []);

  // The sidebar by keyboard: a new conversation, then the first one back with Enter; the bin on focus removes.
  await page.getByRole('button', { name: 'New chat' }).click();
  await page.getByText('What can I help with?').waitFor();
  await box.fill('Hello there');
  await box.press('Enter');
  await page.locator('.ct-reply').last().getByText('Fine, thanks.').waitFor();
  const rows = page.locator('.ct-session');
  await waitFor(async () => (await rows.count()) === 2, 'two conversations listed');
  assert.deepEqual(await rows.locator('.ct-session__title').allTextContents(), ['Hello there', 'Explain how a GPU makes pictures, simply']);
  await rows.nth(1).focus();
  await page.keyboard.press('Enter');
  await page.locator('.ct-user__bubble', { hasText: 'Write many lines' }).waitFor();
  await rows.nth(0).focus();
  await page.keyboard.press('Space');
  await page.locator('.ct-user__bubble', { hasText: 'Hello there' }).waitFor();
  // Showing a conversation puts the caret in the composer; back on the row, Tab reaches its bin.
  assert.ok(await box.evaluate((el) => el === document.activeElement), 'the caret in the composer');
  await rows.nth(0).focus();
  await page.keyboard.press('Tab');
  const bin = rows.nth(0).getByRole('button', { name: 'Delete this conversation' });
  assert.ok(await bin.evaluate((el) => el === document.activeElement), 'the bin takes the focus after its row');
  await waitFor(async () => (await bin.evaluate((el) => getComputedStyle(el).opacity)) === '1', 'the bin shown on focus');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await rows.count()) === 1, 'the conversation removed');
  await page.getByText('What can I help with?').waitFor();

  await page.locator('.tq-topbar').getByRole('button', { name: 'Close' }).click();
  await ended(run, 'the close button');
});

// Three calls in one reply, each under its own index: the first is a tool Tarn lacks, the second's arguments are no JSON.
function threeCalls() {
  const call = (index, id, name, args) => ({ data: { choices: [{ finish_reason: null, index: 0, delta: { tool_calls: [{ index, id, type: 'function', function: { name, arguments: args } }] } }], object: 'chat.completion.chunk' } });
  return [role, call(0, 'call_1', 'make_song', '{"prompt":"a song about rain"}'), call(1, 'call_2', 'make_poem', 'a poem, not JSON'),
    call(2, 'call_3', 'make_video', '{"prompt":"a third thing"}'),
    { data: { choices: [{ finish_reason: 'tool_calls', index: 0, delta: {} }], object: 'chat.completion.chunk' } }, { done: true }];
}
const THREE = 'Do three things at once';
const FOX = 'Make a video of a fox running through fresh snow at dawn';
const CABIN = 'Draw a cosy wooden cabin by a lake at dusk';
const AGAIN = 'Draw the cabin again, please';
const TOOL_SCRIPT = {
  // The second request offers no tools; its reply echoes the prompt, which the page replaces once the run is done.
  [FOX]: { tools: called('call_fox', 'make_video', 'a fox running through fresh snow at dawn'), plain: streamed('A fox running ', 'through fresh snow at dawn.') },
  [CABIN]: { tools: called('call_cabin', 'make_image', 'a cosy wooden cabin by a lake at dusk'), plain: streamed('That is fine, ', 'ask again any time.') },
  [AGAIN]: { tools: called('call_again', 'make_image', 'a cosy wooden cabin by a lake at dusk'), plain: streamed('A cosy wooden cabin ', 'by a lake at dusk.') },
  [THREE]: { tools: threeCalls(), plain: streamed('I could not do those.') },
  '*': streamed('Fine', ', thanks.'),
};

const chatsDir = join(home, 'chats');
const stored = (id) => {
  try { return JSON.parse(readFileSync(join(chatsDir, `${id}.json`), 'utf8')); } catch { return null; }
};
// A start on the greeting with Chat's model in and the tools' script.
async function startReady(env) {
  letModelThrough();
  writeFileSync(scriptFile, JSON.stringify(TOOL_SCRIPT));
  const run = await start(env);
  const box = run.page.getByRole('textbox', { name: 'Message' });
  await run.page.getByText('What can I help with?').waitFor();
  await waitFor(async () => (await box.getAttribute('placeholder')) === 'Message Tarn', 'Chat\'s model to be ready');
  return { run, page: run.page, box };
}
const openerCalls = (page) => page.evaluate(async () => (await (await fetch('/__test/record')).json()).filter((c) => c.command.startsWith('plugin:opener|')));
const focused = (locator) => locator.evaluate((el) => el === document.activeElement);

test('the tools: a clip queued, rendering and playing with its echo replaced; a picture asked for, declined, then downloaded; the cards by keyboard', async () => {
  downloads = await videoDownloads(join(temp, 'tools'), {
    rate: '4m', modelBytes: 400_000, picture: true, defaultChatModel: 'test-chat', models: [chatModel()], engines,
  });
  const { run, page, box } = await startReady(downloads.env);
  await installVideoModel(page, downloads.modelId);

  // A clip of Studio's ahead of Chat's, rendering until it is stopped: meanwhile the card says it is queued.
  downloads.setFakeSd('hang');
  const ahead = await invoke(page, 'video_submit', { prompt: 'A clip ahead', modelId: downloads.modelId, resolution: '720p' });
  await waitFor(async () => (await invoke(page, 'video_clips')).some((c) => c.id === ahead.id && c.status === 'RUNNING'), 'the clip ahead to run');
  downloads.setFakeSd('step-delay=0.4');
  await page.getByRole('button', { name: FOX }).click();
  const clipCard = page.locator('.ct-tool').filter({ hasText: 'a fox running through fresh snow at dawn' });
  await clipCard.getByText('Queued: it starts when the clip before it is done').waitFor();
  assert.equal(await clipCard.locator('.ct-tool__label').textContent(), 'Video');
  await invoke(page, 'video_cancel', { id: ahead.id });
  await waitFor(async () => /^Rendering · step \d+ of 20$/.test((await clipCard.locator('.ct-tool__running .vd-render__stage').textContent().catch(() => '')) ?? ''), 'the card\'s render progress');
  downloads.setFakeSd('');
  const canvas = clipCard.locator('canvas.vd-player__canvas');
  await waitFor(async () => (await canvas.count()) === 1 && (await canvas.evaluate((c) => c.width)) === 1280, 'the card\'s player to draw', 120000);
  const reply = page.locator('.ct-reply').last();
  await reply.getByText('Here it is. Want me to try another version?').waitFor();
  assert.equal(await reply.getByText('through fresh snow at dawn.').count(), 0, 'the echo is gone');
  const submitted = run.ipc.filter((c) => c.command === 'video_submit').map((c) => c.args);
  assert.deepEqual(submitted.at(-1), { prompt: 'a fox running through fresh snow at dawn', modelId: null, resolution: '720p' });

  // The clip card's actions by keyboard: Enter on Open, Tab, Enter on Show in folder.
  const clip = (await invoke(page, 'video_clips')).find((c) => c.prompt === 'a fox running through fresh snow at dawn');
  await clipCard.getByRole('button', { name: 'Open' }).focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.ok(await focused(clipCard.getByRole('button', { name: 'Show in folder' })));
  await page.keyboard.press('Enter');
  const clipCalls = await waitFor(async () => {
    const c = (await openerCalls(page)).filter((x) => JSON.stringify(x).includes(JSON.stringify(clip.file)));
    return c.length === 2 && c;
  }, 'the clip\'s opener calls');
  assert.deepEqual(clipCalls.map((c) => c.command), ['plugin:opener|open_path', 'plugin:opener|reveal_item_in_dir']);

  // A picture without its model: the card asks; Not now (by keyboard) declines, and the second request offers no tools.
  await box.fill(CABIN);
  await box.press('Enter');
  const asking = page.locator('.ct-tool[data-status="asking"]');
  await asking.waitFor();
  assert.match(await asking.locator('.ct-tool__body > .body2').textContent(),
    /^To make pictures, Tarn needs Test Picture on this computer: a one-time \d+\.\d GB download\. It stays here and works offline\.$/);
  await screenshotBoth(page, 'chat-asking');
  await asking.getByRole('button', { name: 'Download and make it' }).focus();
  await page.keyboard.press('Tab');
  assert.ok(await focused(asking.getByRole('button', { name: 'Not now' })));
  const before = run.ipc.filter((c) => c.command === 'chat_complete').length;
  await page.keyboard.press('Enter');
  const declinedCard = page.locator('.ct-tool[data-status="declined"]');
  await declinedCard.getByText('Not downloaded. Ask again whenever you like.').waitFor();
  await page.locator('.ct-reply').last().getByText('That is fine, ask again any time.').waitFor();
  const requests = run.ipc.filter((c) => c.command === 'chat_complete').slice(before - 1).map((c) => c.args);
  assert.equal(requests.length, 2);
  assert.deepEqual(requests[0].tools.map((t) => t.function.name), ['make_video', 'make_image']);
  assert.deepEqual(requests[1].tools, []);
  const told = requests[1].messages.at(-1);
  assert.equal(told.role, 'tool');
  assert.match(told.content, /^The person chose not to download Test Picture now, so no picture was made\./);
  assert.equal(run.ipc.some((c) => c.command === 'video_download' && c.args.modelId === 'pic'), false);

  // Asked again, Download and make it (by keyboard): the model comes in and the picture shows with its foot line.
  await page.getByRole('button', { name: 'Send' }).waitFor();
  await box.fill(AGAIN);
  await box.press('Enter');
  const again = page.locator('.ct-tool').last();
  await again.getByRole('button', { name: 'Download and make it' }).focus();
  await page.keyboard.press('Enter');
  const img = again.locator('.ct-picture img');
  await waitFor(async () => (await img.count()) === 1 && (await img.evaluate((i) => i.complete && i.naturalWidth > 0)), 'the picture to show', 120000);
  assert.equal(await again.locator('.ct-tool__label').textContent(), 'Picture');
  assert.match(await again.locator('.ct-tool__meta').textContent(), /^\d+×\d+ · made in \d+ s$/);
  await page.locator('.ct-reply').last().getByText('Here it is. Want me to try another version?').waitFor();
  assert.deepEqual(run.ipc.filter((c) => c.command === 'video_download').map((c) => c.args.modelId), [downloads.modelId, 'pic']);
  // The picture itself opens by keyboard, and so does its folder.
  await again.locator('.ct-picture').focus();
  await page.keyboard.press('Enter');
  await again.getByRole('button', { name: 'Show in folder' }).focus();
  await page.keyboard.press('Space');
  await waitFor(async () => (await openerCalls(page)).length === 4, 'the picture\'s opener calls');
  const pictureCalls = (await openerCalls(page)).slice(2);
  assert.deepEqual(pictureCalls.map((c) => c.command), ['plugin:opener|open_path', 'plugin:opener|reveal_item_in_dir']);
  assert.ok(JSON.stringify(pictureCalls).includes(JSON.stringify(home).slice(1, -1)), JSON.stringify(pictureCalls));
  await page.getByRole('button', { name: 'Send' }).waitFor();
  await screenshotBoth(page, 'chat-tools', 1700);
  assert.deepEqual(run.errors, []);

  // A conversation stored while a clip was under way, as a quit leaves it.
  const left = {
    id: 'left-working', title: 'A clip left working', updatedAt: 1,
    messages: [{ id: 'u1', role: 'user', text: 'A clip left working' },
      { id: 'a1', role: 'assistant', parts: [{ kind: 'tool', run: { callId: 'call_left', name: 'make_video', prompt: 'a clip left working', status: 'working', clipId: 'gone' } }] }],
  };
  writeFileSync(join(chatsDir, 'left-working.json'), JSON.stringify(left));

  // After a reload the sidebar lists what <home>/chats holds; read back, the cards keep their outcome and ask nothing.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.reload();
  await page.locator('.tq-hub').waitFor();
  const rows = page.locator('.ct-session');
  const onDisk = readdirSync(chatsDir).filter((f) => f.endsWith('.json')).map((f) => JSON.parse(readFileSync(join(chatsDir, f), 'utf8')))
    .sort((a, b) => b.updatedAt - a.updatedAt).map((c) => c.title);
  await waitFor(async () => (await rows.count()) === onDisk.length, 'the stored conversations listed');
  assert.deepEqual(await rows.locator('.ct-session__title').allTextContents(), onDisk);
  await rows.filter({ hasText: 'Make a video of a fox' }).click();
  await page.locator('.ct-tool').first().waitFor();
  assert.deepEqual(await page.locator('.ct-tool').evaluateAll((els) => els.map((e) => e.dataset.status)), ['done', 'declined', 'done']);
  assert.equal(await page.getByRole('button', { name: 'Download and make it' }).count(), 0);
  await rows.filter({ hasText: 'A clip left working' }).click();
  await page.locator('.ct-tool').getByText('Stopped.', { exact: true }).waitFor();

  // The bin removes the file.
  const foxId = readdirSync(chatsDir).map((f) => f.replace(/\.json$/, '')).find((id) => stored(id)?.messages?.[0]?.text === FOX);
  const foxRow = rows.filter({ hasText: 'Make a video of a fox' });
  await foxRow.hover();
  await foxRow.getByRole('button', { name: 'Delete this conversation' }).click();
  await waitFor(() => stored(foxId) === null && !existsSync(join(chatsDir, `${foxId}.json`)), 'the conversation file to go');
  assert.deepEqual(run.errors, []);
});

test('the bin while a save is held deletes after it; a first message with an emoji across the title\'s cut is stored', async () => {
  const { run, page, box } = await startReady(downloads?.env ?? {});

  // Every save is held until let go.
  const held = [];
  let holding = true;
  await page.route('**/__ipc/chat_save', (route) => (holding ? held.push(route) : route.continue()));
  await box.fill('Hello there');
  await box.press('Enter');
  await page.locator('.ct-reply').last().getByText('Fine, thanks.').waitFor();
  await waitFor(() => held.length > 0, 'a save to be held');
  const id = JSON.parse(held[0].request().postData()).chat.id;
  const row = page.locator('.ct-session').filter({ hasText: 'Hello there' });
  await row.hover();
  await row.getByRole('button', { name: 'Delete this conversation' }).click();
  await row.waitFor({ state: 'detached' });
  // Time for a delete sent too early to show; the one sent after the save is what counts.
  await page.waitForTimeout(500);
  const released = run.ipc.length;
  holding = false;
  for (const r of held.splice(0)) await r.continue();
  await waitFor(() => run.ipc.some((c) => c.command === 'chat_delete'), 'the delete to be sent');
  const deletedAt = run.ipc.findIndex((c) => c.command === 'chat_delete');
  assert.ok(deletedAt >= released, `chat_delete sent while its save was held (${deletedAt} < ${released})`);
  await waitFor(() => !existsSync(join(chatsDir, `${id}.json`)), 'the conversation file to go');

  // Units 47 and 48 of the title are the two halves of one emoji, with no space after unit 24.
  const text = `${'a'.repeat(47)}\u{1F600} and the rest of a long first message`;
  await page.getByRole('button', { name: 'New chat' }).click();
  await page.getByText('What can I help with?').waitFor();
  await box.fill(text);
  await box.press('Enter');
  await page.locator('.ct-reply').last().getByText('Fine, thanks.').waitFor();
  const saved = await waitFor(() => readdirSync(chatsDir).map((f) => f.replace(/\.json$/, '')).map(stored).find((c) => c?.messages?.[0]?.text === text), 'the conversation to be stored');
  assert.equal(saved.title, `${'a'.repeat(47)}…`);
  assert.deepEqual(run.errors, []);
});

test('three calls in one reply run the first two; a tool Tarn lacks fails on its card, and the model hears of it in its own words', async () => {
  const { run, page, box } = await startReady(downloads?.env ?? {});
  await box.fill(THREE);
  await box.press('Enter');
  await page.locator('.ct-reply').last().getByText('I could not do those.').waitFor();
  const cards = page.locator('.ct-tool');
  assert.deepEqual(await cards.locator('.ct-tool__label').allTextContents(), ['make_song', 'make_poem']);
  assert.deepEqual(await cards.locator('.ct-tool__prompt').allTextContents(), ['a song about rain', 'a poem, not JSON']);
  assert.deepEqual(await cards.locator('.ct-tool__error').allTextContents(), ['Tarn has no tool called make_song.', 'Tarn has no tool called make_poem.']);
  const second = run.ipc.filter((c) => c.command === 'chat_complete').at(-1).args;
  assert.deepEqual(second.tools, []);
  const [asked, ...told] = second.messages.slice(-3);
  assert.deepEqual(asked.tool_calls.map((c) => [c.id, c.function.name, c.function.arguments]), [
    ['call_1', 'make_song', '{"prompt":"a song about rain"}'], ['call_2', 'make_poem', '{"prompt":"a poem, not JSON"}'],
  ]);
  assert.deepEqual(told.map((m) => [m.role, m.tool_call_id, m.content]), [
    ['tool', 'call_1', 'There is no tool called make_song.'], ['tool', 'call_2', 'There is no tool called make_poem.'],
  ]);
  assert.equal(run.ipc.some((c) => c.command === 'video_submit'), false, 'the third call runs nothing');
  assert.deepEqual(run.errors, []);
});
