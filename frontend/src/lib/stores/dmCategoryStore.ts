// The user's categories for sorting direct conversations. The built-in "me"
// and "all" always lead the list. The whole value is stored on every change.
import { create } from 'zustand';
import { isRecord, readJson, writeJson } from './storage';
import * as model from '../social/model';
import { BUILT_IN_CATEGORIES, type DmCategory, type DmCategoryFields } from './types';

export const DM_CATEGORIES_KEY = 'dmCategories';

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
  /** Adds a category before `beforeId` (or last) and answers its id. */
  createCategory: (name: string, beforeId?: string | null) => string;
  renameCategory: (id: string, name: string) => void;
  deleteCategory: (id: string) => void;
  moveCategory: (id: string, step: -1 | 1) => void;
  reorderCategory: (id: string, targetId: string, where: 'above' | 'below') => void;
  assignUser: (userId: string, categoryId: string | null) => void;
  toggleCollapsed: (id: string) => void;
}

const fieldsOf = (s: DmCategoryFields): DmCategoryFields => ({ categories: s.categories, assignments: s.assignments, collapsed: s.collapsed });

export const useDmCategoryStore = create<DmCategoryState>()((set, get) => {
  /** Every change is written whole. */
  const change = (edit: (f: DmCategoryFields) => DmCategoryFields) => {
    const before = fieldsOf(get());
    const after = edit(before);
    if (after === before) return;
    writeJson(DM_CATEGORIES_KEY, after);
    set(after);
  };
  return {
    ...readJson(DM_CATEGORIES_KEY, sanitizeDmCategories, sanitizeDmCategories(null)),
    hydrate: (value) => {
      const fields = sanitizeDmCategories(value);
      writeJson(DM_CATEGORIES_KEY, fields);
      set(fields);
    },
    createCategory: (name, beforeId) => {
      const id = `c-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
      change((f) => model.createCategory(f, id, name, beforeId));
      return id;
    },
    renameCategory: (id, name) => change((f) => model.renameCategory(f, id, name)),
    deleteCategory: (id) => change((f) => model.deleteCategory(f, id)),
    moveCategory: (id, step) => change((f) => model.moveCategory(f, id, step)),
    reorderCategory: (id, targetId, where) => change((f) => model.reorderCategory(f, id, targetId, where)),
    assignUser: (userId, categoryId) => change((f) => model.assignUser(f, userId, categoryId)),
    toggleCollapsed: (id) => change((f) => model.toggleCollapsed(f, id)),
  };
});
