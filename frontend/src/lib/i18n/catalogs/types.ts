import type { en } from './en';

/** The shape every language's catalog must have: exactly the English keys and kinds. */
export type Catalog = typeof en;
