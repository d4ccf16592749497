// The crash screen: any render error below the root lands here.
import { Component, useState, type ErrorInfo, type ReactNode } from 'react';
import { createLogger } from '../lib/log/logger';
import { useCatalog } from '../lib/i18n/locale';
import { track } from '../lib/telemetry/telemetry';
import { Button } from '../ui/Button';

const log = createLogger('ErrorBoundary');
const COPIED_MS = 2_000;

/** The text that "copy report" puts on the clipboard. */
export function crashReport(error: Error, componentStack: string | null | undefined): string {
  let text = `Error: ${error.name}: ${error.message}`;
  if (error.stack) text += `\n\nStack:\n${error.stack}`;
  text += `\n\nComponent Stack:${componentStack ?? ''}`;
  return text;
}

interface State {
  error: Error | null;
  componentStack: string | null;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    const err = error instanceof Error ? error : new Error(String(error));
    const componentStack = info.componentStack ?? '';
    this.setState({ componentStack });
    log.error('render error:', err, componentStack);
    track('error', 'react.render-error', err.message, {
      name: err.name,
      stack: (err.stack ?? '').slice(0, 1_500),
      componentStack: componentStack.slice(0, 1_000),
    });
  }

  override render() {
    if (!this.state.error) return this.props.children;
    return <CrashScreen error={this.state.error} componentStack={this.state.componentStack} onRetry={() => this.setState({ error: null, componentStack: null })} />;
  }
}

export function CrashScreen({ error, componentStack, onRetry }: { error: Error; componentStack: string | null; onRetry: () => void }) {
  const t = useCatalog().layout.crash;
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(crashReport(error, componentStack));
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch (err) {
      log.warn('copying the crash report failed:', err);
    }
  };
  return (
    <div role="alert" className="flex h-full items-center justify-center bg-bg p-6 text-on">
      <div className="flex w-full max-w-lg flex-col gap-4">
        <h1 className="text-display font-semibold">{t.title}</h1>
        <p className="text-body text-muted">{t.body}</p>
        <details className="rounded-md bg-control p-3 text-label text-subtle">
          <summary className="cursor-pointer">{t.details}</summary>
          <pre className="mt-2 max-h-64 overflow-auto text-caption break-words whitespace-pre-wrap">
            {error.message}
            {componentStack}
          </pre>
        </details>
        <div className="flex gap-2">
          <Button onClick={onRetry}>{t.tryAgain}</Button>
          <Button variant="secondary" onClick={copy}>
            {copied ? t.copied : t.copyError}
          </Button>
          <Button variant="ghost" onClick={() => location.reload()}>
            {t.reload}
          </Button>
        </div>
      </div>
    </div>
  );
}
