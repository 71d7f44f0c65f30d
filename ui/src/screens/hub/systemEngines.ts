// Whether Tarn runs this computer's own engine programs, for the pages that word their setup by it.
import { useSyncExternalStore } from 'react';
import { cell } from '../cell';

/** Whether the engines are this computer's own programs, as the hub's start read it from `runtime_init`;
 * false until then, and in the build that downloads its engine packages. */
export const SystemEngines = cell(false);

export function useSystemEngines(): boolean {
  return useSyncExternalStore(SystemEngines.subscribe, SystemEngines.get, SystemEngines.get);
}
