import { quit, quitCheck } from '../api/app';
import { busyKeys, type BusyKey } from './busy';
import { leaveReasons } from './unsaved';

export const CHECK_FAILED = 'Tarn could not check what is still running';

export interface QuitAsk {
  reasons: string[];
  busy: BusyKey[];
}

/** The one road for closing: answers what the quit dialog must ask, or quits at once and answers null. */
export async function requestWindowClose(): Promise<QuitAsk | null> {
  let core: string[];
  try {
    const answer = await quitCheck();
    core = Array.isArray(answer) ? answer.map(String) : [];
  } catch {
    // a back end that cannot answer is asked about, not taken for an idle one
    core = [CHECK_FAILED];
  }
  const reasons = [...leaveReasons(), ...core];
  const busy = busyKeys();
  if (reasons.length > 0 || busy.length > 0) return { reasons, busy };
  await quit().catch(() => {});
  return null;
}
