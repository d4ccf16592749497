// A bot card in a message row: text, fields, sections and progress as text,
// and its actions (press, tally with its count, link through the validated
// opener). A card that is not one (unknown blocks) shows the message's text.
import { useState } from 'react';
import { errorText } from '../../lib/api/errors';
import { openLinkClick } from '../../lib/desktop/opener';
import { MessageText } from '../../lib/markup/MessageText';
import { cardBlocks, pressAction } from '../../lib/quorls/cards';
import { linkTarget } from '../admin/model';
import type { Message } from '../../lib/stores/types';

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

export function QuorlCard({ message }: { message: Message }) {
  const blocks = cardBlocks(message.card);
  const [problem, setProblem] = useState<string | null>(null);
  if (!blocks) return <MessageText text={message.content ?? ''} />;
  const tallied = Array.isArray(message.tallied) ? (message.tallied as string[]) : [];
  const press = (action: string) => {
    setProblem(null);
    pressAction(message.channelId, message.authorId, message.authorNickname ?? '', message.id, action).catch((err) => setProblem(errorText(err)));
  };
  return (
    <div className="mt-1 flex max-w-[480px] flex-col gap-2 rounded-lg border-l-4 border-primary bg-card p-3" data-card>
      {blocks.map((b, i) => {
        switch (b.kind) {
          case 'text':
          case 'section':
            return <MessageText key={i} text={str(b.text)} withPreviews={false} />;
          case 'fields':
          case 'grid':
            return (
              <dl key={i} className="grid grid-cols-2 gap-1">
                {(Array.isArray(b.fields) ? (b.fields as Rec[]) : []).map((f, k) => (
                  <div key={k}><dt className="text-caption text-hint">{str(f.name ?? f.label)}</dt><dd>{str(f.value)}</dd></div>
                ))}
              </dl>
            );
          case 'progress':
            return <div key={i} data-card-progress>{str(b.label)} {str(b.value)}</div>;
          case 'divider':
            return <hr key={i} className="border-edge-soft" />;
          case 'actions':
            return (
              <div key={i} className="flex flex-wrap gap-2">
                {(b.actions as Rec[]).map((a, k) => {
                  const id = str(a.id);
                  const label = str(a.label);
                  if (a.kind === 'link') {
                    const href = linkTarget(a.url);
                    return href ? (
                      <a key={k} href={href} target="_blank" rel="noopener noreferrer" className="rounded border border-edge px-3 py-1 text-ui" onClick={(e) => openLinkClick(e, href)}>{label}</a>
                    ) : <span key={k} className="px-3 py-1 text-ui">{label}</span>;
                  }
                  const on = a.kind === 'tally' && tallied.includes(id);
                  const count = a.kind === 'tally' ? Number(a.count) || 0 : 0;
                  return (
                    <button key={k} type="button" className={`rounded border px-3 py-1 text-ui ${on ? 'border-primary bg-primary/20' : 'border-edge'}`}
                      aria-pressed={a.kind === 'tally' ? on : undefined} data-card-action={id} onClick={() => press(id)}>
                      {label}{a.kind === 'tally' && count > 0 ? ` ${count}` : ''}
                    </button>
                  );
                })}
              </div>
            );
          default:
            return null;
        }
      })}
      {problem && <p role="alert" className="text-caption text-danger">{problem}</p>}
    </div>
  );
}
