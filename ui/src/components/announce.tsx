// One polite live region for the whole page: screen readers read what is put here (a filter's new
// count, a calculator's result, an install's step) without the focus moving.
import { useEffect, useRef, useState } from 'react';

let speak: ((text: string) => void) | null = null;
let waiting = '';

/** Has assistive technology read `text` once the user is idle. */
export function announce(text: string): void {
  if (!text) return;
  if (speak) speak(text);
  else waiting = text;
}

export function Announcer() {
  const [text, setText] = useState('');
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    speak = (next) => {
      // Emptied first, so the same text said twice is read twice.
      setText('');
      clearTimeout(timer);
      timer = setTimeout(() => setText(next), 50);
    };
    if (waiting) speak(waiting);
    waiting = '';
    return () => {
      speak = null;
      clearTimeout(timer);
    };
  }, []);
  return (
    <div role="status" aria-live="polite" aria-atomic="true" className="sr-only" data-testid="announcer">
      {text}
    </div>
  );
}

/**
 * Announces `text` each time it changes (a count the user's filter changed); with `initial`, also the
 * first text (the first step of a job that starts as it is shown).
 */
export function useAnnounced(text: string | null | undefined, initial = false): void {
  const shown = useRef(initial ? null : text);
  useEffect(() => {
    if (shown.current === text) return;
    shown.current = text;
    if (text) announce(text);
  }, [text]);
}
