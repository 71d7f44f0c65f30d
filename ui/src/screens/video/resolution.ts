import { isResolution, type Resolution } from '../../api/video';

const KEY = 'tarn.video.resolution';

/** The stored output resolution; anything but the three values, or storage that fails, reads "720p". */
export function savedResolution(): Resolution {
  try {
    const value = window.localStorage.getItem(KEY);
    return isResolution(value) ? value : '720p';
  } catch {
    return '720p';
  }
}

/** Keeps the choice; when storage fails it lasts only as long as the page. */
export function saveResolution(value: Resolution): void {
  try {
    window.localStorage.setItem(KEY, value);
  } catch {
    // nothing to do: the page still shows the choice
  }
}
