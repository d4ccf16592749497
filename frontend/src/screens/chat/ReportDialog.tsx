// Reporting a message (or a quorl): a required reason, an optional detail of
// at most 2,000 characters, then a thanks view; a failure stays in the dialog.
import { useEffect, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { reportMessage, reportQuorl } from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { useAppStore } from '../../lib/stores/appStore';
import { Dialog } from '../../ui/Dialog';
import { Button } from '../../ui/Button';
import { TextArea } from '../../ui/TextField';
import { OptionGroup } from '../../ui/Controls';

export const REPORT_REASONS = ['spam', 'harassment', 'hate', 'violence', 'sexual', 'child_safety', 'self_harm', 'illegal', 'other'] as const;
export type ReportReason = (typeof REPORT_REASONS)[number];
export const REPORT_DETAIL_MAX = 2_000;

export type ReportTarget = { kind: 'message'; messageId: string } | { kind: 'quorl'; quorlId: string };

const labelKey = (r: ReportReason) => (r === 'child_safety' ? 'childSafety' : r === 'self_harm' ? 'selfHarm' : r);

function targetOf(v: unknown): ReportTarget | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (r.kind === 'message' && typeof r.messageId === 'string') return { kind: 'message', messageId: r.messageId };
  if (r.kind === 'quorl' && typeof r.quorlId === 'string') return { kind: 'quorl', quorlId: r.quorlId };
  return null;
}

export function ReportDialog() {
  const t = useCatalog().message.report;
  const common = useCatalog().common;
  const target = targetOf(useAppStore((s) => s.report));
  const close = useAppStore((s) => s.closeReport);
  const [reason, setReason] = useState<ReportReason | null>(null);
  const [detail, setDetail] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState(false);
  const key = target ? (target.kind === 'message' ? target.messageId : target.quorlId) : null;
  useEffect(() => {
    setReason(null);
    setDetail('');
    setError(null);
    setSent(false);
  }, [key]);
  if (!target) return null;

  const send = async () => {
    if (!reason) return;
    setBusy(true);
    setError(null);
    const comment = detail.trim().slice(0, REPORT_DETAIL_MAX);
    try {
      if (target.kind === 'message') await reportMessage(target.messageId, reason, comment);
      else await reportQuorl(target.quorlId, reason, comment);
      setSent(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open onClose={close} title={sent ? t.sentTitle : t.title} static={busy}>
      {sent ? (
        <div className="flex flex-col gap-3" data-report-sent>
          <p className="text-body font-semibold">{t.sentThanks}</p>
          <p className="text-ui text-subtle">{t.sentBody}</p>
          <Button onClick={close}>{common.done}</Button>
        </div>
      ) : (
        <div className="flex flex-col gap-3">
          <p className="text-ui text-subtle">{t.question}</p>
          <OptionGroup
            label={t.reasonsLabel}
            value={reason}
            onChange={(v: ReportReason) => setReason(v)}
            options={REPORT_REASONS.map((r) => ({ value: r, label: t.reasons[labelKey(r)] }))}
          />
          <TextArea label={t.detailLabel} placeholder={t.detailPlaceholder} value={detail} maxLength={REPORT_DETAIL_MAX} onChange={(e) => setDetail(e.target.value)} />
          <p className="text-caption text-hint">{t.footnote}</p>
          {error && (
            <p className="text-label text-danger" role="alert">
              {error}
            </p>
          )}
          <Button disabled={!reason} loading={busy} onClick={() => void send()}>
            {t.send}
          </Button>
        </div>
      )}
    </Dialog>
  );
}
