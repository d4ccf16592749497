// Until the route table serves "/invite", this host shows the join screen
// over the page whenever the address is "/invite".
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { InviteScreen } from './InviteScreen';

function InviteHost() {
  const [path, setPath] = useState(window.location.pathname);
  useEffect(() => {
    const read = () => setPath(window.location.pathname);
    window.addEventListener('popstate', read);
    return () => window.removeEventListener('popstate', read);
  }, []);
  if (path !== '/invite') return null;
  return (
    <div className="fixed inset-0 z-50 bg-[var(--tolva-bg,#140d19)] text-[var(--tolva-text,#f4f0f7)]">
      <InviteScreen />
    </div>
  );
}

export function mountInviteHost(): void {
  const el = document.createElement('div');
  el.id = 'invite-host';
  document.body.appendChild(el);
  createRoot(el).render(<InviteHost />);
}
