// Runs the double on its own:
//   node cli.mjs [port] [--voice] [--voice-port N] [--site DIR] [--channels N] [--members N]
// With --voice it also starts a voice node (tests/voice-node, worker built by
// scripts/lib/voice-node) in this process, so seats taken here can be joined;
// --voice-port fixes the node's port (else any free one). With --site it also
// serves the built page in DIR at its own address, for a browser on this
// machine. --channels and --members add that many channels (in sections of 20,
// every 10th a voice channel, each text channel with one message) and members
// (every 10th online) to the seeded server, to try the page on a big server. Everything is kept in memory and gone when the process ends
// (SIGINT or SIGTERM). The last line printed is "ready" once all listen.
import { startServiceDouble } from './index.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  if (at < 0) return undefined;
  const value = args[at + 1];
  if (value === undefined || value.startsWith('--')) throw new Error(`${name} needs a value`);
  args.splice(at, 2);
  return value;
};
const site = option('--site');
const voicePort = option('--voice-port');
const count = (name) => {
  const v = option(name);
  if (v !== undefined && !/^\d+$/.test(v)) throw new Error(`${name}: not a count: ${v}`);
  return Number(v ?? 0);
};
const moreChannels = count('--channels');
const moreMembers = count('--members');
const port = Number(args.find((a) => /^\d+$/.test(a)) ?? 0);
if (voicePort !== undefined && !/^\d+$/.test(voicePort)) throw new Error(`--voice-port: not a port: ${voicePort}`);

const d = await startServiceDouble({ port, siteRoot: site });
let node = null;
const running = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
let closing = null;
const stop = (code) => {
  closing ??= (async () => {
    const worker = node?.workerPid;
    await node?.close().catch(() => {});
    await d.close();
    // the media worker ends on its own once closed: leave no process behind
    for (let i = 0; worker && i < 50 && running(worker); i++) await new Promise((r) => setTimeout(r, 50));
    process.exit(code);
  })();
  // a stop that hangs must not keep the process
  setTimeout(() => process.exit(code), 3000).unref();
};
process.on('SIGINT', () => stop(0));
process.on('SIGTERM', () => stop(0));

const { seed } = d;
if (moreMembers) d.control.addMembers({ count: moreMembers, onlineEvery: 10 });
if (moreChannels) d.control.addChannels({ count: moreChannels, voiceEvery: 10, perSection: 20, messages: 1 });
// a little history, so the channels do not open empty
d.control.post({ channel: seed.general.id, as: 'alice', text: 'Hi Bob, this is the local test service.' });
d.control.post({ channel: seed.general.id, as: 'bob', text: 'Hi Alice. Try the voice channel too.' });
d.control.post({ channel: seed.random.id, as: 'bob', text: 'Nothing here is kept after the run.' });

console.log(`service double on ${d.url} (hub ${d.wsUrl}), data kept in memory for this run only`);
console.log(`users: ${[seed.alice, seed.bob].map((u) => u.username).join(' and ')}, each with the password "${seed.password}"`);
if (site) console.log(`page on ${d.url}/`);
if (args.includes('--voice')) {
  const { startVoiceNode } = await import('../voice-node/index.mjs');
  const { secret } = d.control.voiceNodes({});
  node = await startVoiceNode({ secret, name: 'node-a', region: 'local', port: voicePort ? Number(voicePort) : 0, report: (e) => d.control.voiceNodeEvent(e) });
  d.control.voiceNodes({ nodes: [{ name: node.name, endpoint: node.url, region: node.region, pingHost: '127.0.0.1', pingPort: node.stunPort, control: node.controlUrl }] });
  console.log(`voice node on ${node.url} (controls ${node.controlUrl})`);
}
console.log('ready');
