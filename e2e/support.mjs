// Pieces the browser tests share: polling with a limit and Debian's Chromium on a fresh profile.
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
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

// One start of tarn-test on `home` with its page open in `context`: `ipc` lists the commands the page
// sent, in order, and `errors` the page's own. `prepare` runs on the page before it loads (routes, init
// scripts, the clock); `onChild` hears of the process at once, so that a test that fails half way can
// still end it.
export async function startTarn({ build, home, env, context, prepare = async () => {}, onChild = () => {}, ms = 20000 }) {
  const hostFile = join(home, 'runtime', 'host.json');
  const child = spawn(join(build, 'tarn-test'), [], { env: { PATH: process.env.PATH, TARN_RS_HOME: home, TARN_RS_SHELL: 'headless', ...env }, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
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

// A video model tarn-test can download from a local nginx: its files, and an engine package whose
// sd program is the stand-in of tests/fakes run with the FAKE_SD switches last written by `setFakeSd`.
// Hand `env` to tarn-test. Two catalogue models, so that Studio has a choice to make; the first is
// `modelId` (the Train page's base model is one such id); with `picture`, also the picture model (on the
// same engine); `models` and `components` are further catalogue entries and engine components, served
// elsewhere.
export async function videoDownloads(temp, { rate = '1m', modelBytes = 6_000_000, modelId = 'wan-small', picture = false, models = [], defaultChatModel = 'talk', components = {} } = {}) {
  const served = join(temp, 'served');
  mkdirSync(join(served, 'models'), { recursive: true });
  mkdirSync(join(served, 'engines'), { recursive: true });
  const files = { 'base.gguf': modelBytes, 'umt5.gguf': 200_000, 'vae.safetensors': 100_000 };
  const pictureFiles = picture ? { 'pic.gguf': 300_000 } : {};
  for (const [name, bytes] of Object.entries({ ...files, ...pictureFiles })) writeFileSync(join(served, 'models', name), randomBytes(bytes));
  const switches = join(temp, 'fake-sd');
  writeFileSync(switches, '');
  const sdPy = join(import.meta.dirname, '..', 'tests', 'fakes', 'sd.py');
  const wrapper = join(temp, 'sd-cli.exe');
  writeFileSync(wrapper, `#!/bin/sh\nFAKE_SD="$(cat '${switches}')" exec /usr/bin/python3 '${sdPy}' "$@"\n`, { mode: 0o755 });
  const zip = join(served, 'engines', 'sd-engine.zip');
  execFileSync('/usr/bin/python3', ['-c', 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w") as z: z.write(sys.argv[2], "sd-cli.exe")', zip, wrapper]);
  const nginx = await startNginx(served, join(temp, 'nginx'), rate);
  const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
  const artifact = (file) => ({ file, url: nginx.url(`/slow/models/${file}`), sha256: sha256(join(served, 'models', file)), bytes: files[file] ?? pictureFiles[file] });
  const defaults = { width: '64', height: '48', frames: '9', fps: '8', steps: '20', cfg: '3.5', t5xxl: 'umt5.gguf', vae: 'vae.safetensors', flags: '--offload-to-cpu', vramGb: '5' };
  const catalog = {
    schema: 2,
    defaultVideoModel: modelId,
    defaultChatModel,
    defaultImageModel: 'pic',
    models: [
      { id: modelId, displayName: 'Wan Small', family: 'wan', task: 'video', description: 'A small test model', minVramGb: 5,
        artifacts: Object.keys(files).map(artifact), defaults },
      // a family of its own, so that the two never share a folder
      { id: 'wan-other', displayName: 'Wan Other', family: 'wanx', task: 'video', description: 'Another test model', minVramGb: 5,
        artifacts: Object.keys(files).map(artifact), defaults },
      ...(picture ? [{ id: 'pic', displayName: 'Test Picture', family: 'pic', task: 'image', description: 'A test picture model', minVramGb: 0,
        artifacts: Object.keys(pictureFiles).map(artifact), defaults: { width: '64', height: '48', steps: '4' } }] : []),
      ...models,
    ],
  };
  const package_ = { name: 'sd-engine.zip', url: nginx.url('/engines/sd-engine.zip'), sha256: sha256(zip), bytes: statSync(zip).size };
  const engines = {
    components: {
      ...components,
      // whichever backend this machine picks, the same stand-in
      sd: { version: 'S-test', backends: Object.fromEntries(['cuda', 'vulkan', 'cpu'].map((b) => [b, [package_]])) },
    },
  };
  return {
    env: { TARN_TEST_CATALOG: JSON.stringify(catalog), TARN_TEST_ENGINES: JSON.stringify(engines) },
    modelId,
    modelFiles: Object.keys(files),
    nginx,
    setFakeSd: (text) => writeFileSync(switches, text),
    stop: () => nginx.stop(),
  };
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
