// Web addresses in page texts open in the user's browser through the back end's checked opener;
// the web view itself never navigates away from the page.
import { useEffect, type ComponentPropsWithRef } from 'react';

import { CommandApi } from '../lib/commands';
import { toast_failure } from '../stores/toasts';

/** Opens an address in the browser; a refusal or failure is shown as an error toast. */
export async function open_web_url(url: string, withSso = false): Promise<void> {
  try {
    await CommandApi.openWebUrl(url, withSso);
  } catch (e) {
    toast_failure(e);
  }
}

/** The address a click on this element would leave the page for, or null when it stays inside. */
export function outside_address(target: EventTarget | null): string | null {
  if (!(target instanceof Element)) return null;
  const anchor = target.closest('a[href]');
  if (!(anchor instanceof HTMLAnchorElement)) return null;
  let url: URL;
  try {
    url = new URL(anchor.href, window.location.href);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  return url.origin === window.location.origin ? null : url.href;
}

/** An anchor that opens its address through the back end instead of navigating the web view. */
export function ExternalLink({ href, withSso = false, onClick, ...rest }: ComponentPropsWithRef<'a'> & { withSso?: boolean }) {
  return (
    <a
      href={href}
      rel="noopener noreferrer"
      onClick={(e) => {
        onClick?.(e);
        e.preventDefault();
        if (href) void open_web_url(href, withSso);
      }}
      {...rest}
    />
  );
}

/**
 * For as long as the page lives, any click on a link that leaves the page (Markdown, announcements,
 * anything rendered from data) is turned into a request to the back end's opener.
 */
export function useExternalLinkGuard(): void {
  useEffect(() => {
    const onClick = (e: MouseEvent) => {
      if (e.defaultPrevented) return;
      const url = outside_address(e.target);
      if (!url) return;
      e.preventDefault();
      if (e.type === 'click' || e.button === 1) void open_web_url(url);
    };
    document.addEventListener('click', onClick);
    document.addEventListener('auxclick', onClick);
    return () => {
      document.removeEventListener('click', onClick);
      document.removeEventListener('auxclick', onClick);
    };
  }, []);
}
