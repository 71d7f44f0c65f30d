import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export const SNACK_MS = 4000;
export const SNACK_LONG_MS = 10000;

type Say = (message: string, long?: boolean) => void;
const SnackbarContext = createContext<{ say: Say } | null>(null);

export function SnackbarProvider({ children }: { children: ReactNode }) {
  const [message, setMessage] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const say = useCallback<Say>((text, long = false) => {
    clear();
    setMessage(text);
    timer.current = setTimeout(() => setMessage(null), long ? SNACK_LONG_MS : SNACK_MS);
  }, []);
  useEffect(() => clear, []);
  const value = useMemo(() => ({ say }), [say]);
  return (
    <SnackbarContext.Provider value={value}>
      {children}
      {message !== null &&
        createPortal(
          <div
            className="tq-snackbar"
            role="status"
            onClick={() => {
              clear();
              setMessage(null);
            }}
          >
            {message}
          </div>,
          document.body,
        )}
    </SnackbarContext.Provider>
  );
}

export function useSnackbar(): { say: Say } {
  return useContext(SnackbarContext) ?? { say: (m: string) => console.info(m) };
}
