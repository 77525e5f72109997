import { useEffect, useRef, useState } from 'react';

import type { CommandError } from '../../lib/errors';
import { toast_failure_named } from '../../stores';
import { LatestCall } from './terminal_rules';

/**
 * Runs `call` for the open terminal and keeps its latest reply. A reply that arrives after the dialog
 * closed, or after another run started, is dropped; closing clears what was shown. A failure is toasted with
 * the name of its code and kept as `failure` until the next run, so that the dialog still shows it once
 * the toast has gone.
 */
export function useTerminalCall<T>(terminalId: string | undefined, call: (terminalId: string) => Promise<T>) {
  const [data, setData] = useState<T | null>(null);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<CommandError | null>(null);
  const calls = useRef(new LatestCall());

  const run = async (id: string) => {
    const ticket = calls.current.begin();
    setRunning(true);
    setFailure(null);
    try {
      const reply = await call(id);
      if (calls.current.is_latest(ticket)) setData(reply);
    } catch (e) {
      if (calls.current.is_latest(ticket)) setFailure(toast_failure_named(e));
    } finally {
      if (calls.current.is_latest(ticket)) setRunning(false);
    }
  };

  useEffect(() => {
    if (!terminalId) return;
    const latest = calls.current;
    void run(terminalId);
    return () => {
      latest.cancel();
      setData(null);
      setRunning(false);
      setFailure(null);
    };
    // `call` is a fixed command of the dialog, written inline and so new on every render; only the
    // terminal starts a new run (with `call` or `run` listed, each reply would start another).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [terminalId]);

  return { data, running, failure, run };
}
