// Exercises the bridge the shell injects: a command, an event, the window controls.
const host = window.__TARN_HOST__;
const $ = (id) => document.getElementById(id);
$('bridge').textContent = host ? 'present' : 'missing';
if (host) {
  host.listen('tarn:demo', (e) => { $('event').textContent = JSON.stringify(e.payload); });
  host.window.onCloseRequested(async (e) => { e.preventDefault(); await host.invoke('demo_closed', {}); });
  $('close').addEventListener('click', () => host.window.close());
  host.invoke('demo_echo', { text: 'hello' })
    .then((r) => { $('answer').textContent = JSON.stringify(r); })
    .catch((e) => { $('answer').textContent = 'error: ' + e; });
  host.ready.then(() => host.invoke('demo_emit', { text: 'from the page' }));
  (async () => {
    try {
      await host.window.setSize(1200, 800);
      await host.window.center();
      await host.window.show();
      await host.window.setFocus();
    } catch (e) { console.warn('window call failed', e); }
  })();
}
