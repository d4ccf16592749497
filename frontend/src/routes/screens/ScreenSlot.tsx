// A plain page for the signed-out addresses until their screens land: the
// word mark and the screen's name, and nothing that pretends to work.
import type { ReactNode } from 'react';

export function ScreenSlot({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 bg-bg text-on" data-screen-slot>
      <span className="wordmark text-display font-semibold tracking-tight text-primary">tolva</span>
      <h1 className="text-heading text-soft">{title}</h1>
      {children}
    </main>
  );
}
