// The user's categories for sorting direct conversations. The built-in "me"
// and "all" always lead the list. The whole value is stored on every change.
import { create } from 'zustand';
import { isRecord, readJson, writeJson } from './storage';

export const DM_CATEGORIES_KEY = 'dmCategories';
export const BUILT_IN_CATEGORIES = ['me', 'all'] as const;

export interface DmCategory {
  id: string;
  name: string;
}
export interface DmCategoryFields {
  categories: DmCategory[];
  assignments: Record<string, string>;
  collapsed: Record<string, true>;
}

const isBuiltIn = (id: string) => (BUILT_IN_CATEGORIES as readonly string[]).includes(id);

export function sanitizeDmCategories(v: unknown): DmCategoryFields {
  const src = isRecord(v) ? v : {};
  const seen = new Set<string>();
  const stored: DmCategory[] = [];
  for (const c of Array.isArray(src.categories) ? src.categories : []) {
    if (!isRecord(c) || typeof c.id !== 'string' || c.id === '' || seen.has(c.id)) continue;
    seen.add(c.id);
    stored.push({ id: c.id, name: typeof c.name === 'string' ? c.name : '' });
  }
  const missing = BUILT_IN_CATEGORIES.filter((id) => !seen.has(id)).map((id) => ({ id, name: '' }));
  const categories = [...missing, ...stored];
  const custom = stored.filter((c) => !isBuiltIn(c.id));
  const known = new Set(custom.map((c) => c.id));
  const assignments: Record<string, string> = {};
  if (isRecord(src.assignments)) for (const [user, cat] of Object.entries(src.assignments)) if (typeof cat === 'string' && known.has(cat)) assignments[user] = cat;
  const collapsed: Record<string, true> = {};
  const ids = new Set(categories.map((c) => c.id));
  if (isRecord(src.collapsed)) for (const [id, on] of Object.entries(src.collapsed)) if (on === true && ids.has(id)) collapsed[id] = true;
  return { categories, assignments, collapsed };
}

export interface DmCategoryState extends DmCategoryFields {
  hydrate: (value: unknown) => void;
}

export const useDmCategoryStore = create<DmCategoryState>()((set) => ({
  ...readJson(DM_CATEGORIES_KEY, sanitizeDmCategories, sanitizeDmCategories(null)),
  hydrate: (value) => {
    const fields = sanitizeDmCategories(value);
    writeJson(DM_CATEGORIES_KEY, fields);
    set(fields);
  },
}));
