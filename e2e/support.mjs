// Pieces the browser tests share: polling with a limit and Debian's Chromium on a fresh profile.
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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

const fakes = join(import.meta.dirname, '..', 'tests', 'fakes');

// Puts the stand-in engines into `dir` under the names Tarn looks for there (TARN_RS_ENGINES), each only
// when asked for: `llama` the stand-in chat engine (true, or its FAKE_LLAMA_SERVER switches as text),
// `sd` the stand-in sd program and `uv` the stand-in uv, each run with the switches last written to the
// file given.
export function standInEngines(dir, { llama, sd, uv } = {}) {
  mkdirSync(dir, { recursive: true });
  const program = (name, body) => writeFileSync(join(dir, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  if (llama) program('llama-server', `${typeof llama === 'string' ? `FAKE_LLAMA_SERVER='${llama}' ` : ''}exec /usr/bin/python3 -S '${join(fakes, 'llama-server')}' "$@"`);
  if (sd) program('sd-cli', `FAKE_SD="$(cat '${sd}')" exec /usr/bin/python3 '${join(fakes, 'sd.py')}' "$@"`);
  if (uv) program('uv', `FAKE_UV="$(cat '${uv}')" exec /usr/bin/python3 '${join(fakes, 'uv')}' "$@"`);
  return dir;
}

// The environment of one whole-program start: the engines come from TARN_RS_ENGINES alone, so that no
// program on this machine's PATH leaks in. Without a folder in `env`, an empty one of its own, removed
// once the start has ended (`done`).
export function startEnv(home, env = {}) {
  const own = env.TARN_RS_ENGINES ? null : mkdtempSync(join(tmpdir(), 'tarn-no-engines-'));
  return {
    env: { PATH: process.env.PATH, TARN_RS_HOME: home, TARN_RS_SHELL: 'headless', ...(own ? { TARN_RS_ENGINES: own } : {}), ...env },
    done: () => own && rmSync(own, { recursive: true, force: true }),
  };
}

// One start of tarn-test on `home` with its page open in `context`: `ipc` lists the commands the page
// sent, in order, and `errors` the page's own. `prepare` runs on the page before it loads (routes, init
// scripts, the clock); `onChild` hears of the process at once, so that a test that fails half way can
// still end it. The engines are those of `env`'s TARN_RS_ENGINES folder, else none (`startEnv`).
export async function startTarn({ build, home, env, context, prepare = async () => {}, onChild = () => {}, ms = 20000 }) {
  const hostFile = join(home, 'runtime', 'host.json');
  const start = startEnv(home, env);
  const child = spawn(join(build, 'tarn-test'), [], { env: start.env, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  exited.then(start.done);
  onChild({ child, exited });
  // A Tarn killed by an earlier failure leaves its host.json behind.
  const host = await waitFor(() => {
    let h = null;
    try { h = JSON.parse(readFileSync(hostFile, 'utf8')); } catch { return false; }
    return h.pid === child.pid && h;
  }, 'host.json of this start', ms).catch(async (e) => {
    child.kill('SIGKILL');
    await exited;
    throw e;
  });
  const page = await context.newPage();
  const errors = [];
  const ipc = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => {
    const m = /\/__ipc\/([^?]+)/.exec(r.url());
    if (m) ipc.push({ command: decodeURIComponent(m[1]), args: JSON.parse(r.postData() || 'null') });
  });
  await prepare(page);
  await page.goto(host.url + '?token=' + host.token);
  return { child, host, page, errors, ipc, exited };
}

// Ends a Tarn that a test left running (a failure half way) and waits until it is gone.
export async function killTarn(run) {
  if (!run) return;
  run.child.kill('SIGKILL');
  await run.exited;
}

// Closes every page of `context` and ends the Tarn a test left running; gives null for the caller's
// handle.
export async function closeRun(context, run) {
  for (const p of context?.pages() ?? []) await p.close();
  await killTarn(run);
  return null;
}

// Light and dark pictures of the page as it stands, as <dir>/<name>-light.png and -dark.png; the
// pointer goes to the bottom edge first so that no hover shows.
export async function screenshots(page, dir, name) {
  const own = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  const { width, height } = page.viewportSize();
  await page.mouse.move(width / 2, height - 1);
  for (const t of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), t);
    await page.waitForTimeout(350);
    await page.screenshot({ path: join(dir, `${name}-${t}.png`) });
  }
  await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), own);
}

// A command of the back end sent from the page, as the page sends it; the answer as JSON.
export const pageIpc = (page, command, args = {}) => page.evaluate(async ([command, args]) => {
  const r = await fetch(`/__ipc/${command}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  return r.json();
}, [command, args]);

// The flags keep Chromium off the network, which this machine refuses.
export function launchChromium(profilePrefix) {
  return chromium.launchPersistentContext(mkdtempSync(profilePrefix), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

// nginx serving `root` on a free loopback port; under /slow/ at `rate` so a download can be watched,
// paused and resumed by range. The access log holds one line per request: its status and Range header.
// With `tls`, the same also over HTTPS with a fresh self-signed certificate for 127.0.0.1 (`certFile`).
export async function startNginx(root, dir, rate = '1m', { tls = false } = {}) {
  mkdirSync(dir, { recursive: true });
  const certFile = join(dir, 'cert.pem');
  if (tls) {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(dir, 'key.pem'), '-out', certFile], { stdio: 'ignore' });
  }
  const freePort = () => new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  const accepts = (port) => new Promise((resolve) => {
    const c = connect(port, '127.0.0.1');
    c.once('connect', () => { c.destroy(); resolve(true); });
    c.once('error', () => resolve(false));
  });
  for (let tries = 0; tries < 5; tries++) {
    const port = await freePort();
    const tlsPort = tls ? await freePort() : 0;
    const secure = tls ? ` server {
  listen 127.0.0.1:${tlsPort} ssl;
  root ${root};
  ssl_certificate ${certFile};
  ssl_certificate_key ${dir}/key.pem;
 }
` : '';
    const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => ` ${t}_temp_path ${dir}/${t};`).join('\n');
    writeFileSync(join(dir, 'nginx.conf'), `${process.getuid?.() === 0 ? 'user root;\n' : ''}daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 64; }
http {
 default_type application/octet-stream;
 sendfile on;
 log_format tarn '$status $http_range';
 access_log ${dir}/access.log tarn;
${temps}
 server {
  listen 127.0.0.1:${port};
  root ${root};
  location /slow/ { alias ${root}/; limit_rate ${rate}; }
 }
${secure}}
`);
    const child = spawn('nginx', ['-p', dir, '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'error.log')], { stdio: 'ignore' });
    const exited = new Promise((r) => child.once('exit', r));
    let gone = false;
    exited.then(() => { gone = true; });
    try {
      await waitFor(async () => gone || ((await accepts(port)) && (!tls || (await accepts(tlsPort)))), 'nginx to listen');
    } catch { /* tried again below */ }
    if (!gone && (await accepts(port)) && (!tls || (await accepts(tlsPort)))) {
      return {
        url: (path) => `http://127.0.0.1:${port}${path}`,
        httpsUrl: (path) => `https://127.0.0.1:${tlsPort}${path}`,
        certFile,
        accessLog: () => (existsSync(join(dir, 'access.log')) ? readFileSync(join(dir, 'access.log'), 'utf8') : ''),
        stop: async () => { child.kill('SIGTERM'); await exited; },
      };
    }
    child.kill('SIGKILL');
    await exited;
  }
  throw new Error('nginx did not start');
}

// A video model tarn-test can download from a local nginx, which serves models only, and the stand-in sd
// program in the engines folder `engines` (TARN_RS_ENGINES), run with the FAKE_SD switches last written by
// `setFakeSd`; with `sd` false the folder is left without it. Hand `env` to tarn-test. Two catalogue
// models, so that Studio has a choice to make; the first is `modelId` (the Train page's base model is one
// such id); with `picture`, also the picture model (on the same engine); with `chat`, Chat's model
// ("test-chat") from the same nginx; `models` are further catalogue entries, served elsewhere.
export async function videoDownloads(temp, { rate = '1m', modelBytes = 6_000_000, modelId = 'wan-small', picture = false, chat = false, models = [], defaultChatModel = 'talk', engines = join(temp, 'engines'), sd = true } = {}) {
  const served = join(temp, 'served');
  mkdirSync(join(served, 'models'), { recursive: true });
  const files = { 'base.gguf': modelBytes, 'umt5.gguf': 200_000, 'vae.safetensors': 100_000 };
  const pictureFiles = picture ? { 'pic.gguf': 300_000 } : {};
  for (const [name, bytes] of Object.entries({ ...files, ...pictureFiles })) writeFileSync(join(served, 'models', name), randomBytes(bytes));
  if (chat) writeFileSync(join(served, 'models', 'test-chat.gguf'), gguf(400_000));
  const switches = join(temp, 'fake-sd');
  writeFileSync(switches, '');
  standInEngines(engines, sd ? { sd: switches } : {});
  const nginx = await startNginx(served, join(temp, 'nginx'), rate);
  const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
  const artifact = (file) => ({ file, url: nginx.url(`/slow/models/${file}`), sha256: sha256(join(served, 'models', file)), bytes: files[file] ?? pictureFiles[file] });
  const defaults = { width: '64', height: '48', frames: '9', fps: '8', steps: '20', cfg: '3.5', t5xxl: 'umt5.gguf', vae: 'vae.safetensors', flags: '--offload-to-cpu', vramGb: '5' };
  const catalog = {
    schema: 2,
    defaultVideoModel: modelId,
    defaultChatModel: chat ? 'test-chat' : defaultChatModel,
    defaultImageModel: 'pic',
    models: [
      { id: modelId, displayName: 'Wan Small', family: 'wan', task: 'video', description: 'A small test model', minVramGb: 5,
        artifacts: Object.keys(files).map(artifact), defaults },
      // a family of its own, so that the two never share a folder
      { id: 'wan-other', displayName: 'Wan Other', family: 'wanx', task: 'video', description: 'Another test model', minVramGb: 5,
        artifacts: Object.keys(files).map(artifact), defaults },
      ...(picture ? [{ id: 'pic', displayName: 'Test Picture', family: 'pic', task: 'image', description: 'A test picture model', minVramGb: 0,
        artifacts: Object.keys(pictureFiles).map(artifact), defaults: { width: '64', height: '48', steps: '4' } }] : []),
      ...(chat ? [chatModel(nginx.url('/slow/models/test-chat.gguf'), readFileSync(join(served, 'models', 'test-chat.gguf')))] : []),
      ...models,
    ],
  };
  return {
    env: { TARN_TEST_CATALOG: JSON.stringify(catalog), TARN_RS_ENGINES: engines },
    engines,
    modelId,
    modelFiles: Object.keys(files),
    nginx,
    setFakeSd: (text) => writeFileSync(switches, text),
    stop: () => nginx.stop(),
  };
}

// A small language model as the registry reads it: a GGUF header, then padding to `bytes`.
export function gguf(bytes) {
  const parts = [];
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); parts.push(b); };
  const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); parts.push(b); };
  const str = (s) => { u64(Buffer.byteLength(s)); parts.push(Buffer.from(s)); };
  const kvs = [['general.architecture', 'qwen3'], ['general.name', 'Test Chat'], ['qwen3.block_count', 2],
    ['qwen3.context_length', 4096], ['qwen3.embedding_length', 64]];
  parts.push(Buffer.from('GGUF'));
  u32(3);
  u64(20);
  u64(kvs.length);
  for (const [k, v] of kvs) {
    str(k);
    if (typeof v === 'string') { u32(8); str(v); } else { u32(11); u64(v); }
  }
  const head = Buffer.concat(parts);
  return Buffer.concat([head, Buffer.alloc(bytes - head.length)]);
}

// Chat's model "test-chat" as the catalogue lists it, its one file `bytes` at `url`.
export const chatModel = (url, bytes) => ({
  id: 'test-chat', displayName: 'Test Chat', family: 'testchat', task: 'chat', capabilities: ['tools'],
  artifacts: [{ file: 'test-chat.gguf', url, sha256: createHash('sha256').update(bytes).digest('hex'), bytes: bytes.length, format: 'gguf' }],
  backends: { cpu: 'verified' }, minVramGb: 0,
});

// The stand-in chat engine's stream, as its script steps: a role, content pieces, the end; or a tool call,
// its name first, then its arguments in two fragments.
const chunk = (delta, finish_reason = null) => ({ data: { choices: [{ finish_reason, index: 0, delta }], object: 'chat.completion.chunk' } });
export const piece = (content) => chunk({ content });
export const role = chunk({ role: 'assistant', content: null });
export const finish = chunk({}, 'stop');
export const streamed = (...texts) => [role, ...texts.map((t) => ({ delay_ms: 40, ...piece(t) })), finish, { done: true }];
export function called(id, name, prompt) {
  const args = JSON.stringify({ prompt });
  const half = Math.floor(args.length / 2);
  const call = (fn, extra = {}) => chunk({ tool_calls: [{ index: 0, ...extra, function: fn }] });
  return [role, call({ name, arguments: '' }, { id, type: 'function' }), call({ arguments: args.slice(0, half) }), call({ arguments: args.slice(half) }),
    chunk({}, 'tool_calls'), { done: true }];
}

// Installs the setup's video model through the page's own commands and waits until clips can be made.
export async function installVideoModel(page, modelId, ms = 120000) {
  const ipc = (command, args = {}) => page.evaluate(async ([command, args]) => {
    const r = await fetch(`/__ipc/${command}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
    return { ok: r.ok, body: await r.json() };
  }, [command, args]);
  const started = await ipc('video_download', { modelId });
  if (!started.ok) throw new Error(`video_download: ${started.body}`);
  await waitFor(async () => (await ipc('video_setup', { modelId })).body?.problem === null, 'the video model and engine to be in', ms);
}
