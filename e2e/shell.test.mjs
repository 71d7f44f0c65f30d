// The window shell in a real Chromium: the fixture page invokes a command, receives events, and
// gets file drops and close requests through the test hooks. Run by scripts/test.d/40-shell-browser.sh.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, statSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, waitFor } from './support.mjs';

const build = process.env.TARN_BUILD_DIR || join(import.meta.dirname, '..', 'build');
const home = mkdtempSync(join(tmpdir(), 'tarn-e2e-'));
const hostFile = join(home, 'runtime', 'host.json');
let demo;
let context;
let host;


before(async () => {
  demo = spawn(join(build, 'shell-demo'), [home], { env: { ...process.env, TARN_RS_SHELL: 'headless' }, stdio: ['ignore', 'pipe', 'inherit'] });
  let stdout = '';
  demo.stdout.on('data', (d) => { stdout += d; });
  host = await waitFor(() => existsSync(hostFile) && JSON.parse(readFileSync(hostFile, 'utf8')), 'host.json');
  assert.equal(statSync(hostFile).mode & 0o777, 0o600);
  await waitFor(() => stdout.includes(host.token), 'the address on standard output');
  assert.match(stdout, new RegExp('http://127\\.0\\.0\\.1:\\d+/\\?token=' + host.token));
  context = await launchChromium(join(tmpdir(), 'tarn-chromium-'));
});

after(async () => {
  if (context) await context.close();
  if (demo && demo.exitCode === null) {
    demo.kill('SIGTERM');
    await new Promise((r) => demo.once('exit', r));
  }
  rmSync(home, { recursive: true, force: true });
});

test('the page invokes a command and receives an event', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(host.url + '?token=' + host.token);
  assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
  await page.waitForFunction(() => document.getElementById('answer').textContent !== 'waiting');
  assert.equal(await page.textContent('#bridge'), 'present');
  assert.equal(await page.textContent('#answer'), '{"echo":"hello"}');
  await page.waitForFunction(() => document.getElementById('event').textContent !== 'waiting');
  assert.equal(await page.textContent('#event'), '{"text":"from the page"}');

  // An unknown command rejects with the shell's text; a refused shell command with its refusal.
  const refusals = await page.evaluate(async () => {
    const out = [];
    for (const [cmd, args] of [['no_such_command', {}], ['plugin:window|set_title', { title: 'x' }], ['plugin:opener|open_url', { url: 'file:///etc/passwd' }]]) {
      try { await window.__TARN_HOST__.invoke(cmd, args); out.push('resolved'); } catch (e) { out.push(e); }
    }
    return out;
  });
  assert.deepEqual(refusals, ['Command no_such_command not found', 'Command plugin:window|set_title not allowed by ACL',
    'Command plugin:opener|open_url not allowed by ACL']);

  // Drops and close requests from the test hooks reach the page.
  const dropped = await page.evaluate(async () => {
    const got = new Promise((resolve) => window.__TARN_HOST__.window.onDragDrop((e) => resolve(e.payload.paths)));
    await fetch('/__test/drop', { method: 'POST', body: JSON.stringify({ paths: ['/tmp/a.jpg', '/tmp/b c.png'] }) });
    return got;
  });
  assert.deepEqual(dropped, ['/tmp/a.jpg', '/tmp/b c.png']);
  // Files dragged over the window and away again, as the page's drop handler hears them.
  const dragged = await page.evaluate(async () => {
    const seen = [];
    const off = await window.__TARN_HOST__.window.onDragDrop((e) => seen.push(e.payload.type));
    for (const type of ['enter', 'over', 'leave']) await fetch('/__test/drag', { method: 'POST', body: JSON.stringify({ type }) });
    await fetch('/__test/drop', { method: 'POST', body: JSON.stringify({ paths: ['/tmp/a.jpg'] }) });
    const end = Date.now() + 10000;
    while (seen.length < 4 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    off();
    const refused = (await fetch('/__test/drag', { method: 'POST', body: JSON.stringify({ type: 'drop' }) })).status;
    return { seen, refused };
  });
  assert.deepEqual(dragged, { seen: ['enter', 'over', 'leave', 'drop'], refused: 400 });
  await page.evaluate(() => fetch('/__test/close-request', { method: 'POST' }));
  await page.waitForFunction(() => document.getElementById('event').textContent.includes('closeRequested'));

  // A queued dialog answer comes back from plugin:dialog|open.
  const picked = await page.evaluate(async () => {
    await fetch('/__test/dialog-answer', { method: 'POST', body: JSON.stringify(['/tmp/x.mp4']) });
    return window.__TARN_HOST__.dialog.open({ multiple: true, filters: [{ name: 'Clips', extensions: ['mp4'] }] });
  });
  assert.deepEqual(picked, ['/tmp/x.mp4']);

  const record = await page.evaluate(async () => (await fetch('/__test/record')).json());
  const commands = record.map((c) => c.command);
  for (const c of ['plugin:window|set_size', 'plugin:window|center', 'plugin:window|show', 'plugin:window|set_focus', 'plugin:dialog|open']) {
    assert.ok(commands.includes(c), c + ' in ' + commands.join(', '));
  }
  assert.deepEqual(record.find((c) => c.command === 'plugin:window|set_size').args, { label: 'main', width: 1200, height: 800 });
  assert.deepEqual(errors, []);
  await page.close();
});

test('outside links go to the default handler; other clicks stay with the page', async () => {
  const page = await context.newPage();
  await page.goto(host.url + '?token=' + host.token);
  await page.waitForFunction(() => window.__TARN_HOST__ !== undefined);
  // Each case: the link, how it is clicked, and whether the opener takes it.
  const cases = [
    { href: 'https://example.com/new-tab', target: '_blank', modifiers: [], opened: true },
    { href: 'mailto:someone@example.com', target: '_blank', modifiers: [], opened: true },
    { href: 'https://example.com/ctrl', target: '', modifiers: ['Control'], opened: true },
    { href: 'https://example.com/shift', target: '', modifiers: ['Shift'], opened: true },
    { href: 'https://example.com/plain', target: '', modifiers: [], opened: false },
    { href: 'https://example.com/alt', target: '_blank', modifiers: ['Alt'], opened: false },
    { href: 'ftp://example.com/file', target: '_blank', modifiers: [], opened: false },
  ];
  await page.evaluate((cases) => {
    window.__clicks = [];
    cases.forEach((c, i) => {
      const a = document.createElement('a');
      a.id = 'link' + i;
      a.href = c.href;
      if (c.target) a.target = c.target;
      a.textContent = 'link ' + i;
      a.style.display = 'block';
      document.body.prepend(a);
    });
    // After the shell's own handler: note whether it took the click, then keep the page where it is.
    window.addEventListener('click', (e) => {
      window.__clicks.push(e.defaultPrevented);
      e.preventDefault();
    });
  }, cases);
  for (let i = 0; i < cases.length; i++) await page.click('#link' + i, { modifiers: cases[i].modifiers });
  assert.deepEqual(await page.evaluate(() => window.__clicks), cases.map((c) => c.opened));
  const wanted = cases.filter((c) => c.opened).map((c) => c.href);
  const opened = await waitFor(async () => {
    const record = await page.evaluate(async () => (await fetch('/__test/record')).json());
    const urls = record.filter((c) => c.command === 'plugin:opener|open_url').map((c) => c.args.url)
      .filter((url) => cases.some((c) => c.href === url));
    return urls.length >= wanted.length && urls;
  }, 'the opener calls');
  assert.deepEqual(opened, wanted);
  await page.close();
});

test('another origin cannot reach the commands', async () => {
  const page = await context.newPage();
  // The same host under another name: the Host check refuses it before anything runs.
  const other = host.url.replace('127.0.0.1', 'localhost');
  const res = await page.goto(other + '?token=' + host.token.replace(/.$/, (c) => (c === '0' ? '1' : '0')));
  assert.equal(res.status(), 403);
  await page.close();
});

test('SIGTERM ends the shell and removes host.json', async () => {
  demo.kill('SIGTERM');
  const code = await new Promise((r) => demo.once('exit', (c) => r(c)));
  assert.equal(code, 0);
  assert.equal(existsSync(hostFile), false);
});
