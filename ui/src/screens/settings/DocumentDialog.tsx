import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { openUrl } from '../../api/app';
import { messageOf } from '../../api/ipc';
import { IconButton } from '../../components/Button';
import { useDialogEscape } from '../../components/layers';
import { Spinner } from '../../components/Progress';

// Addresses the default browser takes; anything else is left to the frame.
const OUTWARD = /^(https?|mailto):/i;

/** The address a click inside the document should open outside it, if any. */
export function outwardLink(target: unknown): string | null {
  const el = target as { closest?: (selector: string) => { getAttribute(name: string): string | null } | null } | null;
  const href = el?.closest?.('a[href]')?.getAttribute('href') ?? null;
  return href !== null && OUTWARD.test(href) ? href : null;
}

type Loaded = { html: string } | { error: string } | null;

/** One HTML document shown in place, in a frame that runs none of its scripts. */
export function DocumentDialog({ title, load, onDismiss }: { title: string; load: () => Promise<string>; onDismiss: () => void }) {
  const [doc, setDoc] = useState<Loaded>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  useDialogEscape(onDismiss);

  useEffect(() => {
    let alive = true;
    load().then(
      (html) => alive && setDoc({ html: typeof html === 'string' ? html : '' }),
      (e) => alive && setDoc({ error: messageOf(e) }),
    );
    return () => {
      alive = false;
    };
  }, [load]);

  const onFrameLoad = () => {
    const inner = frame.current?.contentDocument;
    if (!inner) return;
    const bg = getComputedStyle(document.documentElement).getPropertyValue('--document-bg').trim();
    if (bg && inner.body) inner.body.style.background = bg;
    inner.addEventListener('click', (e) => {
      const href = outwardLink(e.target);
      if (!href) return;
      e.preventDefault();
      openUrl(href).catch(() => {});
    });
  };

  return createPortal(
    <div
      className="tq-scrim tq-document-scrim"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onDismiss();
      }}
    >
      <div className="tq-document" role="dialog" aria-modal="true" aria-label={title}>
        <div className="tq-document__header">
          <span className="h6">{title}</span>
          <IconButton icon="close" iconSize={12} title="Close" onClick={onDismiss} />
        </div>
        {doc === null && (
          <div className="tq-document__loading">
            <Spinner size={24} />
          </div>
        )}
        {doc && 'error' in doc && <div className="body2 tq-document__error">{`Could not open ${title.toLowerCase()}: ${doc.error}`}</div>}
        {doc && 'html' in doc && (
          <iframe ref={frame} className="tq-document__frame" title={title} sandbox="allow-same-origin" srcDoc={doc.html} onLoad={onFrameLoad} />
        )}
      </div>
    </div>,
    document.body,
  );
}
