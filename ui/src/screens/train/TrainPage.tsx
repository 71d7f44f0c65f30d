import { PagePane } from '../hub/HubScreen';

// The Train page's slots in the hub; until the page is built they hold the empty sheet.
export function TrainPage() {
  return <PagePane className="tr-page" />;
}

export function TrainSidebar(_: { isCollapsed: boolean }) {
  return null;
}
