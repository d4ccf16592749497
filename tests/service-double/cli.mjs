// Runs the double on its own: node cli.mjs [port]
import { startServiceDouble } from './index.mjs';

const d = await startServiceDouble({ port: Number(process.argv[2] ?? 0) });
console.log(`service double on ${d.url} (hub ${d.wsUrl}); sign in as alice / "${d.seed.password}"`);
