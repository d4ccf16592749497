// The banner of a capture fault (microphone, camera or screen): what went
// wrong and what to do, its action, the details to copy, and "Not now".
import { useEffect, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { createLogger } from '../../lib/log/logger';
import { useCaptureFaultStore } from '../../lib/stores/captureFaultStore';
import { Button, TextButton } from '../../ui/Button';

const log = createLogger('Permissions');

export function CaptureFaultBanner() {
  const t = useCatalog().voice.captureFault;
  const fault = useCaptureFaultStore((s) => s.fault);
  const [copied, setCopied] = useState(false);
  useEffect(() => setCopied(false), [fault]);
  if (!fault) return null;
  const dismiss = useCaptureFaultStore.getState().dismissCaptureFault;
  return (
    <div className="fixed bottom-4 left-1/2 z-50 w-[min(28rem,calc(100%-2rem))] -translate-x-1/2 rounded-lg border border-edge bg-raised p-4 shadow-lg" role="alert" data-capture-fault={fault.kind}>
      <p className="text-ui font-semibold" data-capture-fault-title>
        {fault.title}
      </p>
      <p className="mt-1 text-label text-soft" data-capture-fault-body>
        {fault.body}
      </p>
      <div className="mt-3 flex flex-wrap items-center gap-2">
        {fault.action && (
          <Button size="sm" onClick={fault.action.run} data-capture-fault-action>
            {fault.action.label}
          </Button>
        )}
        {fault.details && (
          <TextButton
            onClick={() =>
              void navigator.clipboard.writeText(fault.details ?? '').then(
                () => setCopied(true),
                (err) => log.warn('copying the capture details failed:', err),
              )
            }
            data-capture-fault-copy
          >
            {copied ? t.copied : t.copyDetails}
          </TextButton>
        )}
        <span className="flex-1" />
        <TextButton tone="quiet" onClick={dismiss} data-capture-fault-dismiss>
          {t.notNow}
        </TextButton>
      </div>
    </div>
  );
}
