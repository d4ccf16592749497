// Runs the double on its own: node cli.mjs [port] [--voice]
// With --voice it also starts a voice node (tests/voice-node, worker built by
// scripts/lib/voice-node) in this process, so seats taken here can be joined.
import { startServiceDouble } from './index.mjs';

const args = process.argv.slice(2);
const port = Number(args.find((a) => /^\d+$/.test(a)) ?? 0);
const d = await startServiceDouble({ port });
console.log(`service double on ${d.url} (hub ${d.wsUrl}); sign in as alice / "${d.seed.password}"`);
if (args.includes('--voice')) {
  const { startVoiceNode } = await import('../voice-node/index.mjs');
  const { secret } = d.control.voiceNodes({});
  const node = await startVoiceNode({ secret, name: 'node-a', region: 'local', report: (e) => d.control.voiceNodeEvent(e) });
  d.control.voiceNodes({ nodes: [{ name: node.name, endpoint: node.url, region: node.region, pingHost: '127.0.0.1', pingPort: node.stunPort, control: node.controlUrl }] });
  console.log(`voice node on ${node.url} (controls ${node.controlUrl})`);
}
