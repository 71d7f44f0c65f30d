import type { GpuDevice, RuntimeEvent } from '../../../api/runtime';

// The runtime's own figures count a GB as 2^30 bytes, unlike the rest of the page.
const GIB = 1024 * 1024 * 1024;
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

const usedBytes = (d: Pick<GpuDevice, 'totalBytes' | 'freeBytes'>) => Math.max(0, num(d.totalBytes) - num(d.freeBytes));

export function gpuUsedText(d: Pick<GpuDevice, 'totalBytes' | 'freeBytes'>): string {
  return `${(usedBytes(d) / GIB).toFixed(1)} of ${(num(d.totalBytes) / GIB).toFixed(0)} GB used`;
}

/** The used share of the card; 0 for a card that reports no memory. */
export function gpuUsedShare(d: Pick<GpuDevice, 'totalBytes' | 'freeBytes'>): number {
  const total = num(d.totalBytes);
  return total > 0 ? usedBytes(d) / total : 0;
}

export const gpuNearlyFull = (share: number) => share > 0.9;

export function gpuDriverText(d: Pick<GpuDevice, 'driverVersion'>, budgetBytes: number): string {
  return `Driver ${d.driverVersion || 'unknown'} · ${(num(budgetBytes) / GIB).toFixed(1)} GB available for a clip`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function eventLine(e: RuntimeEvent): string {
  const at = new Date(e.at);
  const time = Number.isNaN(at.getTime()) ? '' : `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
  return `${time}  ${e.kind ?? ''}  ${e.modelId ?? ''}  ${e.detail ?? ''}`.trim();
}

export function eventFailed(e: Pick<RuntimeEvent, 'kind'>): boolean {
  const kind = typeof e.kind === 'string' ? e.kind : '';
  return kind.includes('fail') || kind.includes('crash');
}

export const downloadPercent = (progress: number) => `${Math.trunc(num(progress) * 100)}%`;
