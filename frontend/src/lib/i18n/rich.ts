import { createElement, Fragment, type ReactNode } from 'react';

/** A text whose parameters may be elements: the pieces become one fragment's children. */
export function rich(...parts: ReactNode[]): ReactNode {
  return createElement(Fragment, null, ...parts);
}

export type { ReactNode };
