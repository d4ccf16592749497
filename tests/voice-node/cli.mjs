#!/usr/bin/env node
// Starts a voice node on 127.0.0.1 and prints one JSON line with its address
// once it listens. Options (or environment):
//   --port N            (VOICE_NODE_PORT, default: any free port)
//   --secret TEXT       (TOLVA_VOICE_SECRET; the secret the service signs passes with)
//   --name NAME         (VOICE_NODE_NAME, default node-a; passes must name it)
//   --region ID         (VOICE_NODE_REGION, default test)
//   --service URL       (VOICE_NODE_SERVICE; the service double, told of seats and sources)
//   --rtc-ports MIN-MAX (media ports, default 40000-49999)
//   --grace MS          (how long a dropped peer waits for a resume, default 15000)
//   --identify-ms MS    (how long a new link may wait before `join`, default 10000)
import { parseArgs } from 'node:util';
import { startVoiceNode } from './index.mjs';

const { values } = parseArgs({
  options: {
    port: { type: 'string' },
    secret: { type: 'string' },
    name: { type: 'string' },
    region: { type: 'string' },
    service: { type: 'string' },
    'rtc-ports': { type: 'string' },
    grace: { type: 'string' },
    'identify-ms': { type: 'string' },
  },
});
const env = process.env;
const service = values.service ?? env.VOICE_NODE_SERVICE;
const [rtcMinPort, rtcMaxPort] = (values['rtc-ports'] ?? '40000-49999').split('-').map(Number);

const node = await startVoiceNode({
  port: Number(values.port ?? env.VOICE_NODE_PORT ?? 0),
  secret: values.secret ?? env.TOLVA_VOICE_SECRET,
  name: values.name ?? env.VOICE_NODE_NAME ?? 'node-a',
  region: values.region ?? env.VOICE_NODE_REGION ?? 'test',
  rtcMinPort,
  rtcMaxPort,
  resumeGraceMs: values.grace ? Number(values.grace) : undefined,
  identifyTimeoutMs: values['identify-ms'] ? Number(values['identify-ms']) : undefined,
  report: service
    ? (event) => {
        fetch(`${service.replace(/\/$/, '')}/__test/voiceNodeEvent`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(event),
        }).catch(() => {});
      }
    : undefined,
});
process.stdout.write(`${JSON.stringify({ name: node.name, region: node.region, url: node.url, controlUrl: node.controlUrl, stunPort: node.stunPort, pid: node.pid, workerPid: node.workerPid })}\n`);
const stop = () => node.close().finally(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
