export declare const BROWSERS: string[];
export declare function withoutGuarded(css: string, from: string): { code: string; fallbacks: Set<string> };
export declare function opaqueFallbacks(css: string, from: string): string[];
export declare function inlineProblems(source: string, file: string): string[];
export declare function checkCss(files: string[]): Promise<string[]>;
