// Makes the interface sounds under public/sounds/ (MP3) with ffmpeg: short
// tone figures, one per sound, in two sets (the classic set and "next/").
// Run by `npm run build` before Vite copies public/ into dist/.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const out = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'public', 'sounds');

/**
 * A figure of notes: [frequency Hz, start s, length s]; each note is a sine
 * with a quick attack and an exponential decay (`decay` per second), `tone`
 * adds a softer octave for a rounder sound.
 */
function figure(notes, { decay = 9, tone = 0.25, gain = 0.6 } = {}) {
  const parts = notes.map(([f, at, len]) => {
    const t = `(t-${at})`;
    const on = `between(t,${at},${at + len})`;
    const env = `min(1,${t}*200)*exp(-${decay}*${t})`;
    return `${on}*${env}*(sin(2*PI*${f}*${t})+${tone}*sin(4*PI*${f}*${t}))`;
  });
  const end = Math.max(...notes.map(([, at, len]) => at + len));
  return { expr: `${gain}*(${parts.join('+')})`, duration: end + 0.02 };
}

const classic = {
  join: figure([[523.25, 0, 0.14], [783.99, 0.12, 0.22]]),
  leave: figure([[783.99, 0, 0.14], [523.25, 0.12, 0.22]]),
  notification: figure([[880, 0, 0.1], [1318.5, 0.09, 0.25]], { decay: 12 }),
  on_stream_start: figure([[587.33, 0, 0.1], [739.99, 0.09, 0.1], [880, 0.18, 0.22]]),
  stream_join: figure([[659.25, 0, 0.08], [659.25, 0.11, 0.14]], { decay: 14 }),
  ring: figure([[440, 0, 0.4], [554.37, 0.42, 0.4], [440, 0.9, 0.4], [554.37, 1.32, 0.5]], { decay: 3 }),
};

const next = {
  join: figure([[392, 0, 0.1], [587.33, 0.08, 0.1], [783.99, 0.16, 0.2]], { tone: 0.5 }),
  leave: figure([[783.99, 0, 0.1], [587.33, 0.08, 0.1], [392, 0.16, 0.22]], { tone: 0.5 }),
  mute: figure([[349.23, 0, 0.12]], { decay: 16, tone: 0.5 }),
  unmute: figure([[698.46, 0, 0.12]], { decay: 16, tone: 0.5 }),
  notification: figure([[1046.5, 0, 0.09], [1567.98, 0.08, 0.2]], { decay: 14, tone: 0.4 }),
  on_stream_start: figure([[493.88, 0, 0.09], [659.25, 0.08, 0.09], [987.77, 0.16, 0.2]], { tone: 0.5 }),
  stream_end: figure([[987.77, 0, 0.09], [659.25, 0.08, 0.09], [493.88, 0.16, 0.2]], { tone: 0.5 }),
  stream_join: figure([[783.99, 0, 0.07], [1046.5, 0.09, 0.12]], { decay: 14, tone: 0.5 }),
  ring: figure([[523.25, 0, 0.3], [659.25, 0.25, 0.3], [783.99, 0.5, 0.45]], { decay: 3, tone: 0.5 }),
};

function render(file, { expr, duration }) {
  mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `aevalsrc='${expr}':s=48000:d=${duration.toFixed(3)}`, '-ac', '1', '-c:a', 'libmp3lame', '-b:a', '96k', file]);
}

for (const [name, f] of Object.entries(classic)) render(path.join(out, `${name}.mp3`), f);
for (const [name, f] of Object.entries(next)) render(path.join(out, 'next', `${name}.mp3`), f);
console.log(`sounds: ${Object.keys(classic).length + Object.keys(next).length} files in ${path.relative(process.cwd(), out)}`);
