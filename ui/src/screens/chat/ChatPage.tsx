import { PagePane } from '../hub/HubScreen';

// The Chat page's slots in the hub; until the page is built they hold the empty sheet.
export function ChatPage() {
  return <PagePane className="ct-page" />;
}

export function ChatSidebar(_: { isCollapsed: boolean }) {
  return null;
}
