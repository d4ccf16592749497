// The terms step: the service's terms (sanitised), the consent line, accept
// and decline. Links inside the terms open outside the page.
import { useCatalog } from '../../lib/i18n/locale';
import { Button } from '../../ui/Button';
import { Dialog } from '../../ui/Dialog';
import { ConsentLine, openLinksOutside } from './ConsentLine';

export interface TermsDialogProps {
  html: string | null;
  acceptLabel: string;
  onAccept: () => void;
  onDecline: () => void;
  busy?: boolean;
}

export function TermsDialog({ html, acceptLabel, onAccept, onDecline, busy = false }: TermsDialogProps) {
  const t = useCatalog();
  return (
    <Dialog open={html !== null} onClose={onDecline} title={t.app.terms.title} size="md" static={busy}>
      <div
        className="terms-html max-h-[50vh] overflow-y-auto text-body text-soft"
        data-terms
        onClick={openLinksOutside}
        // sanitised by sanitizeTermsHtml before it reaches this component
        dangerouslySetInnerHTML={{ __html: html ?? '' }}
      />
      <p className="mt-3 text-caption text-soft">
        <ConsentLine action={t.app.terms.consentAction} inDialog />
      </p>
      <div className="mt-4 flex justify-end gap-2">
        <Button variant="secondary" onClick={onDecline} disabled={busy} data-terms-decline>
          {t.app.terms.decline}
        </Button>
        <Button onClick={onAccept} loading={busy} data-terms-accept>
          {acceptLabel}
        </Button>
      </div>
    </Dialog>
  );
}
