import { host, type HostOpener } from './host';

// Outside the application links open in a new tab and paths are only logged.
const outside: HostOpener = {
  openUrl: async (url) => {
    window.open(url, '_blank', 'noopener');
  },
  openPath: async (path) => {
    console.info('open path', path);
  },
  revealItemInDir: async (path) => {
    console.info('reveal', path);
  },
};

export function opener(): HostOpener {
  return host()?.opener ?? outside;
}
