import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { openUrl } from '../../api/app';
import { messageOf } from '../../api/ipc';
import { IconButton } from '../../components/Button';
import { useDialogEscape } from '../../components/layers';
import { Spinner } from '../../components/Progress';

// Addresses the default browser takes; anything else is left to the frame.
const OUTWARD = /^(https?|mailto):/i;

type LinkTarget = { closest?: (selector: string) => { getAttribute(name: string): string | null } | null } | null;
const hrefOf = (target: unknown) => (target as LinkTarget)?.closest?.('a[href]')?.getAttribute('href') ?? null;

/** The address a click inside the document should open outside it, if any. */
export function outwardLink(target: unknown): string | null {
  const href = hrefOf(target);
  return href !== null && OUTWARD.test(href) ? href : null;
}

/** The anchor a link within the document points at ("#id"), if it is one. */
export function inPageAnchor(target: unknown): string | null {
  const href = hrefOf(target);
  return href !== null && href.startsWith('#') && href.length > 1 ? decodeURIComponent(href.slice(1)) : null;
}

type Loaded = { html: string } | { error: string } | null;

/** One HTML document shown in place, in a frame that runs none of its scripts. */
export function DocumentDialog({ title, load, onDismiss }: { title: string; load: () => Promise<string>; onDismiss: () => void }) {
  const [doc, setDoc] = useState<Loaded>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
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
    // Keys pressed after a click in the document go to the frame, not to the page: Escape still closes.
    inner.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') dismiss.current();
    });
    inner.addEventListener('click', (e) => {
      const href = outwardLink(e.target);
      if (href) {
        e.preventDefault();
        openUrl(href).catch(() => {});
        return;
      }
      // A document given inline resolves "#part" against the page's own address, so followed it would
      // load the page itself into the frame; scroll to the part instead.
      const anchor = inPageAnchor(e.target);
      if (anchor === null) return;
      e.preventDefault();
      (inner.getElementById(anchor) ?? inner.getElementsByName(anchor)[0])?.scrollIntoView();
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
