import { useSyncExternalStore } from 'react';
import { cell } from '../cell';

export type Page = 'chat' | 'studio' | 'train';

export interface PageEntry {
  page: Page;
  icon: string;
  label: string;
  about: string;
}

/** The switcher's list, in order. */
export const PAGES: readonly PageEntry[] = [
  { page: 'chat', icon: 'chat', label: 'Chat', about: 'Ask anything; Tarn makes videos and pictures too' },
  { page: 'studio', icon: 'studio', label: 'Studio', about: 'Type what you want to see, get a video' },
  { page: 'train', icon: 'lightbulb', label: 'Train', about: 'Teach Studio a look from your own clips' },
];

// Held outside the tree so the open page survives the hub being mounted afresh.
export const PageMemory = cell<Page>('chat');

export function usePage(): Page {
  return useSyncExternalStore(PageMemory.subscribe, PageMemory.get, PageMemory.get);
}

export const pageEntry = (page: Page): PageEntry => PAGES.find((p) => p.page === page) ?? PAGES[0];
