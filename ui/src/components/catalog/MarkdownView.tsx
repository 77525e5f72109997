// Catalogue texts come from the network: they are shown as text in a few fixed elements, links go
// through the back end's checked web opener, and only http(s) images are loaded.
import { Fragment } from 'react';

import { markdown_blocks, type Span } from '../../catalog/markdown';
import { ExternalLink } from '../ExternalLink';
import { usePicture } from './ItemThumb';

function Spans({ spans }: { spans: Span[] }) {
  return (
    <>
      {spans.map((s, i) => {
        switch (s.kind) {
          case 'code':
            return (
              <code key={i} className="rounded bg-[var(--zrv-bg-hover)] px-1 py-0.5 font-mono text-[0.9em]">
                {s.text}
              </code>
            );
          case 'bold':
            return <strong key={i}>{s.text}</strong>;
          case 'italic':
            return <em key={i}>{s.text}</em>;
          case 'link':
            return (
              <ExternalLink key={i} href={s.url} className="break-all text-[var(--zrv-accent)] hover:underline">
                {s.url}
              </ExternalLink>
            );
          default:
            return <Fragment key={i}>{s.text}</Fragment>;
        }
      })}
    </>
  );
}

/** A picture of the text; one that cannot be shown leaves only its caption, never a broken sign. */
function TextPicture({ url, alt }: { url: string; alt: string }) {
  const picture = usePicture(url);
  if (!picture.src) return null;
  return (
    <img
      src={picture.src}
      alt={alt}
      loading="lazy"
      referrerPolicy="no-referrer"
      onError={picture.onError}
      className="max-w-full rounded-lg border border-[var(--zrv-border-subtle)]"
    />
  );
}

const HEADING_CLASS = ['text-lg font-semibold', 'text-base font-semibold', 'text-[15px] font-semibold'];

export function MarkdownView({ source, className = '' }: { source: string | null | undefined; className?: string }) {
  if (!source || source.trim() === '') return null;
  const blocks = markdown_blocks(source);
  return (
    <div className={`space-y-3 text-[14px] leading-relaxed text-[var(--zrv-text-secondary)] ${className}`}>
      {blocks.map((b, i) => {
        switch (b.kind) {
          case 'heading': {
            const Tag = (['h2', 'h3', 'h4'] as const)[b.level - 1];
            return (
              <Tag key={i} className={`${HEADING_CLASS[b.level - 1]} text-[var(--zrv-text-primary)]`}>
                <Spans spans={b.spans} />
              </Tag>
            );
          }
          case 'image':
            return (
              <figure key={i}>
                <TextPicture url={b.url} alt={b.alt} />
                {b.alt && (
                  <figcaption className="mt-1 text-center text-[12px] text-[var(--zrv-text-muted)]">{b.alt}</figcaption>
                )}
              </figure>
            );
          case 'list':
            return (
              <ul key={i} className="list-disc space-y-1 pl-5">
                {b.items.map((spans, j) => (
                  <li key={j}>
                    <Spans spans={spans} />
                  </li>
                ))}
              </ul>
            );
          default:
            return (
              <p key={i} className="break-words">
                {b.lines.map((spans, j) => (
                  <Fragment key={j}>
                    {j > 0 && <br />}
                    <Spans spans={spans} />
                  </Fragment>
                ))}
              </p>
            );
        }
      })}
    </div>
  );
}
