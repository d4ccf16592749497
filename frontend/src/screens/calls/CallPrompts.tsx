// The after-call rating prompt and the satisfaction question, above the voice
// status bar in the channel column.
import { useState } from 'react';
import {
  answerPulse,
  dismissCallPrompt,
  dismissPulse,
  ISSUES,
  rateCall,
  submitCallDetail,
  submitPulseDetail,
  useCallFeedbackStore,
  usePulsePromptStore,
  type Issue,
  type PulseAnswer,
} from '../../lib/calls/feedback';
import { useCatalog } from '../../lib/i18n/locale';
import { Button, ChipButton, IconButton } from '../../ui/Button';
import { Icon } from '../../ui/Icon';

const BOX = 'mx-2 mb-2 flex flex-col gap-2 rounded-lg border border-edge bg-card p-3';

const ISSUE_KEY: Record<Issue, 'choppyVideo' | 'frozenStream' | 'robotVoice' | 'echo' | 'audioCut' | 'lag'> = {
  'choppy-video': 'choppyVideo',
  'frozen-stream': 'frozenStream',
  'robot-voice': 'robotVoice',
  echo: 'echo',
  'audio-cut': 'audioCut',
  lag: 'lag',
};

function CallPrompt() {
  const t = useCatalog();
  const c = t.voice.postCall;
  const prompt = useCallFeedbackStore((s) => s.prompt);
  const [issues, setIssues] = useState<Issue[]>([]);
  const [note, setNote] = useState('');
  if (!prompt) return null;
  if (prompt.phase === 'thanks')
    return (
      <div className={BOX} data-call-prompt="thanks">
        <span className="text-label text-on">{c.thanks}</span>
      </div>
    );
  const toggle = (i: Issue) => setIssues((list) => (list.includes(i) ? list.filter((x) => x !== i) : [...list, i]));
  return (
    <div className={BOX} data-call-prompt={prompt.phase}>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <p className="text-label font-semibold text-on">{prompt.phase === 'ask' ? c.ask : c.whatWentWrong}</p>
          <p className="text-caption text-subtle">{prompt.phase === 'ask' ? c.askHint : c.detailHint}</p>
        </div>
        <IconButton icon="x" label={t.common.dismiss} onClick={dismissCallPrompt} data-call-prompt-dismiss />
      </div>
      {prompt.phase === 'ask' ? (
        <div className="flex gap-2">
          <Button size="sm" variant="secondary" full onClick={() => rateCall('good')} data-call-rate="good">
            <Icon name="thumbs-up" size={14} /> {c.goodCall}
          </Button>
          <Button size="sm" variant="secondary" full onClick={() => rateCall('bad')} data-call-rate="bad">
            <Icon name="thumbs-down" size={14} /> {c.badCall}
          </Button>
        </div>
      ) : (
        <>
          <div className="flex flex-wrap gap-1">
            {ISSUES.map((i) => (
              <ChipButton key={i} tone={issues.includes(i) ? 'accent' : 'neutral'} aria-pressed={issues.includes(i)} onClick={() => toggle(i)} data-call-issue={i}>
                {c.issues[ISSUE_KEY[i]]}
              </ChipButton>
            ))}
          </div>
          <textarea
            className="min-h-[56px] rounded-md bg-control px-2 py-1 text-label text-on"
            aria-label={c.noteLabel}
            placeholder={c.notePlaceholder}
            maxLength={500}
            value={note}
            onChange={(e) => setNote(e.target.value)}
            data-call-note
          />
          <Button size="sm" onClick={() => submitCallDetail(issues, note)} data-call-submit>
            {t.common.send}
          </Button>
        </>
      )}
    </div>
  );
}

const FACES: Record<PulseAnswer, 'frown' | 'meh' | 'smile'> = { bad: 'frown', mixed: 'meh', good: 'smile' };

function PulsePrompt() {
  const t = useCatalog();
  const p = t.app.pulse;
  const prompt = usePulsePromptStore((s) => s.prompt);
  const [note, setNote] = useState('');
  if (!prompt) return null;
  if (prompt.phase === 'thanks')
    return (
      <div className={BOX} data-pulse-prompt="thanks">
        <span className="text-label text-on">{p.thanks}</span>
      </div>
    );
  return (
    <div className={BOX} data-pulse-prompt={prompt.phase}>
      <div className="flex items-start gap-2">
        <p className="min-w-0 flex-1 text-label font-semibold text-on">{prompt.phase === 'detail' && prompt.answer ? p.answers[prompt.answer].followUp : p.question}</p>
        <IconButton icon="x" label={t.common.dismiss} onClick={dismissPulse} data-pulse-dismiss />
      </div>
      {prompt.phase === 'ask' ? (
        <div className="flex gap-2">
          {(['bad', 'mixed', 'good'] as const).map((a) => (
            <Button key={a} size="sm" variant="secondary" full onClick={() => answerPulse(a)} data-pulse-answer={a}>
              <Icon name={FACES[a]} size={14} /> {p.answers[a].label}
            </Button>
          ))}
        </div>
      ) : (
        <>
          <textarea
            className="min-h-[56px] rounded-md bg-control px-2 py-1 text-label text-on"
            aria-label={p.optional}
            placeholder={p.notePlaceholder}
            maxLength={500}
            value={note}
            onChange={(e) => setNote(e.target.value)}
            data-pulse-note
          />
          <Button size="sm" onClick={() => submitPulseDetail(note)} data-pulse-submit>
            {t.common.send}
          </Button>
        </>
      )}
    </div>
  );
}

export function CallPrompts() {
  return (
    <>
      <CallPrompt />
      <PulsePrompt />
    </>
  );
}
