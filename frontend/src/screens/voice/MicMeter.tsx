// The microphone meter of the audio settings: the level on a −70 to −10 dB
// scale (falling at 80 dB/s), green while the gate is open, with the gate
// threshold drawn on it; dragging on the scale sets the threshold (whole dB).
import { useEffect, useRef, useState, type PointerEvent } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { getVoiceStats, watchMicLevel } from '../../lib/voice/voice';
import { voiceReadout, type VoiceReadout, type VoiceStats } from '../../lib/voice/room/voiceStats';
import { useVoiceStore } from '../../lib/voice/voiceStore';

const MIN_DB = -70;
const MAX_DB = -10;
const FALL_DB_PER_S = 80;

const toPct = (db: number) => ((Math.min(MAX_DB, Math.max(MIN_DB, db)) - MIN_DB) / (MAX_DB - MIN_DB)) * 100;

export function MicMeter() {
  const t = useCatalog().settings.audio;
  const gate = useSettingsStore((s) => s.micGateDb);
  const mic = useSettingsStore((s) => s.selectedMicId);
  const [shown, setShown] = useState({ db: MIN_DB, open: false });
  const [failed, setFailed] = useState(false);
  const latest = useRef({ db: MIN_DB, open: false });

  useEffect(() => {
    setFailed(false);
    const stop = watchMicLevel(
      mic,
      (db, open) => {
        latest.current = { db, open };
      },
      () => setFailed(true),
    );
    let shownDb = MIN_DB;
    let last = performance.now();
    let raf = requestAnimationFrame(function frame(now) {
      const fallen = shownDb - ((now - last) / 1000) * FALL_DB_PER_S;
      last = now;
      shownDb = Math.max(latest.current.db, fallen, MIN_DB);
      setShown({ db: shownDb, open: latest.current.open });
      raf = requestAnimationFrame(frame);
    });
    return () => {
      cancelAnimationFrame(raf);
      stop();
    };
  }, [mic]);

  const setFromPointer = (e: PointerEvent<HTMLDivElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const ratio = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
    useSettingsStore.getState().setMicGateDb(Math.round(MIN_DB + ratio * (MAX_DB - MIN_DB)));
  };

  return (
    <div>
      <div
        role="slider"
        aria-label={t.thresholdHint}
        aria-valuemin={MIN_DB}
        aria-valuemax={MAX_DB}
        aria-valuenow={gate}
        tabIndex={0}
        data-setting="micGateDb"
        data-mic-meter={shown.open ? 'open' : 'shut'}
        data-mic-level={Math.round(shown.db)}
        className="relative h-6 w-full cursor-ew-resize overflow-hidden rounded bg-control"
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture(e.pointerId);
          setFromPointer(e);
        }}
        onPointerMove={(e) => {
          if (e.currentTarget.hasPointerCapture(e.pointerId)) setFromPointer(e);
        }}
        onKeyDown={(e) => {
          const step = e.key === 'ArrowRight' || e.key === 'ArrowUp' ? 1 : e.key === 'ArrowLeft' || e.key === 'ArrowDown' ? -1 : 0;
          if (!step) return;
          e.preventDefault();
          useSettingsStore.getState().setMicGateDb(Math.min(MAX_DB, Math.max(MIN_DB, gate + step)));
        }}
      >
        <div className={`absolute inset-y-0 left-0 ${shown.open ? 'bg-online' : 'bg-control-hi'}`} style={{ width: `${toPct(shown.db)}%` }} />
        <div className="absolute inset-y-0 w-0.5 bg-primary-strong" style={{ left: `${toPct(gate)}%` }} />
      </div>
      <div className="flex justify-between text-caption text-subtle tabular-nums">
        <span>{failed ? t.thresholdHint : ''}</span>
        <span>{gate} dB</span>
      </div>
      <VoiceStatsLine />
    </div>
  );
}

const READ_EVERY_MS = 1_000;

/** During a call: round trip, jitter buffer, playout and output latency, read once a second. */
function VoiceStatsLine() {
  const t = useCatalog().settings.audio.voiceStats;
  const inCall = useVoiceStore((s) => s.activeVoiceChannelId !== null);
  const [shown, setShown] = useState<VoiceReadout | null>(null);
  useEffect(() => {
    setShown(null);
    if (!inCall) return undefined;
    let prev: VoiceStats | null = null;
    let live = true;
    const read = () =>
      void getVoiceStats().then((cur) => {
        if (!live) return;
        setShown(cur ? voiceReadout(prev, cur) : null);
        prev = cur;
      }, () => undefined);
    read();
    const timer = setInterval(read, READ_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [inCall]);
  if (!shown) return null;
  const ms = (v: number | null) => (v === null ? '–' : t.ms(Math.round(v)));
  const items: [string, string, number | null][] = [
    ['rtt', t.rtt, shown.rttMs],
    ['jitter', t.jitter, shown.jitterBufferMs],
    ['playout', t.playout, shown.playoutMs],
    ['output', t.output, shown.outputLatencyMs],
  ];
  return (
    <dl className="mt-2 grid grid-cols-4 gap-2 text-caption text-subtle tabular-nums" data-voice-stats>
      {items.map(([key, label, v]) => (
        <div key={key} data-voice-stat={key} data-value={v === null ? '' : Math.round(v)}>
          <dt>{label}</dt>
          <dd className="text-on">{ms(v)}</dd>
        </div>
      ))}
    </dl>
  );
}
