import { PagePane } from '../hub/HubScreen';

// Studio's slot in the hub, given the page's snackbar for its messages; the empty sheet for now.
export function StudioPage(_: { say: (message: string, long?: boolean) => void }) {
  return <PagePane className="vd-page" />;
}
