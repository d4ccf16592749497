// "By <action> you agree to the terms and the privacy policy", with links to
// the product site that open outside the page.
import type { MouseEvent } from 'react';
import { openLinkClick } from '../../lib/desktop/opener';
import { useCatalog } from '../../lib/i18n/locale';
import { PRIVACY_URL, TERMS_URL } from '../../lib/auth/config';

/** Sends clicks on links to the system browser (or a new tab) instead of this page. */
export function openLinksOutside(e: MouseEvent<HTMLElement>): void {
  const a = (e.target as HTMLElement).closest('a');
  if (!a) return;
  openLinkClick(e, a.getAttribute('href') ?? '', { mail: true });
}

export function ConsentLine({ action, inDialog = false }: { action: string; inDialog?: boolean }) {
  const t = useCatalog();
  const link = (href: string, label: string) => (
    <a href={href} target="_blank" rel="noopener noreferrer" className="text-primary underline" onClick={openLinksOutside}>
      {label}
    </a>
  );
  if (inDialog) return <span data-consent>{t.ui.legal.agreeToThese(action)}</span>;
  return (
    <span data-consent>
      <span className="sr-only">{action}</span>
      {t.ui.legal.agree(link(TERMS_URL, t.ui.legal.terms), link(PRIVACY_URL, t.ui.legal.privacy))}
    </span>
  );
}
