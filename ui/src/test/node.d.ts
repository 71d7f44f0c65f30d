// The few Node facilities the page's tests use to read fixture files and ask ffprobe about them.
declare module 'node:child_process' {
  export function execFileSync(file: string, args: string[], options: { encoding: 'utf8' }): string;
}
declare module 'node:fs' {
  export function readFileSync(path: string): Uint8Array;
}
