import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Icon } from '../components/Icon';
import { nextIndex } from '../components/listKeys';
import { DropdownMenu } from '../components/Popover';
import { Tooltip } from '../components/Tooltip';
import { PageMemory, PAGES, pageEntry, usePage, type Page } from '../screens/hub/pages';

/** A page's coloured tile of side `size`, its icon drawn on it. */
export function PageTile({ page, size }: { page: Page; size: number }) {
  return (
    <span
      className={`tq-tile tq-page-tile--${page}`}
      style={{ width: size, height: size, borderRadius: Math.round(size * 0.3) }}
      aria-hidden="true"
    >
      <Icon name={pageEntry(page).icon} size={Math.round(size * 0.58)} />
    </span>
  );
}

/** The page switcher in the title strip. */
export function HubNav() {
  const page = usePage();
  const [open, setOpen] = useState(false);
  const pill = useRef<HTMLButtonElement>(null);
  const items = useRef<Array<HTMLButtonElement | null>>([]);

  useEffect(() => {
    if (!open) return;
    // The list is placed in a layout pass first; focusing before that would scroll to its corner.
    const id = requestAnimationFrame(() => items.current[PAGES.findIndex((p) => p.page === PageMemory.get())]?.focus({ preventScroll: true }));
    return () => cancelAnimationFrame(id);
  }, [open]);

  const choose = (next: Page) => {
    setOpen(false);
    pill.current?.focus({ preventScroll: true });
    PageMemory.set(next);
  };

  const onListKey = (e: KeyboardEvent) => {
    const at = items.current.findIndex((el) => el === document.activeElement);
    const to = nextIndex(e.key, at < 0 ? 0 : at, PAGES.length);
    if (to === null) return;
    e.preventDefault();
    items.current[to]?.focus();
  };

  const shown = pageEntry(page);
  return (
    <>
      <Tooltip text="Switch page" placement="bottom">
        <button
          ref={pill}
          type="button"
          className={open ? 'tq-page-pick tq-page-pick--open' : 'tq-page-pick'}
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown' && !open) {
              e.preventDefault();
              setOpen(true);
            }
          }}
        >
          <PageTile page={page} size={20} />
          <span className="tq-page-pick__label">{shown.label}</span>
          <Icon name="arrow-down" size={12} className="tq-page-pick__chevron" />
        </button>
      </Tooltip>
      <DropdownMenu anchor={pill} open={open} onClose={() => setOpen(false)} offset={6} className="tq-page-menu" role="menu">
        <div className="tq-page-menu__list" onKeyDown={onListKey}>
          {PAGES.map((p, i) => (
            <button
              key={p.page}
              ref={(el) => {
                items.current[i] = el;
              }}
              type="button"
              role="menuitemradio"
              aria-checked={p.page === page}
              className={p.page === page ? 'tq-page-menu__item tq-page-menu__item--on' : 'tq-page-menu__item'}
              onClick={() => choose(p.page)}
            >
              <PageTile page={p.page} size={30} />
              <span className="tq-page-menu__text">
                <span className="tq-page-menu__name">{p.label}</span>
                <span className="caption">{p.about}</span>
              </span>
              {p.page === page && <Icon name="check" size={14} className="tq-page-menu__check" />}
            </button>
          ))}
        </div>
      </DropdownMenu>
    </>
  );
}
