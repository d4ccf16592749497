import { en } from './en';
import { nb } from './nb';
import { ptBR } from './pt-BR';
import { sv } from './sv';
import type { Catalog } from './types';

export type { Catalog };

export const catalogs = { en, 'pt-BR': ptBR, nb, sv } satisfies Record<string, Catalog>;
