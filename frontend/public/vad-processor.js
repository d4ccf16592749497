// Audio worklet processors of the classic microphone chain and of playback.
//  - "vad-processor": leveler, make-up gain, limiter and voice gate on 128-sample blocks.
//  - "master-limiter": one limiter on the sum of every voice heard.
// Plain script, loaded with audioWorklet.addModule("/vad-processor.js").
/* global sampleRate, registerProcessor, AudioWorkletProcessor */

const BLOCK = 128;
const THRESHOLD = 0.02;
const LEVELER_THRESHOLD_DB = -30;
const LEVELER_KNEE_DB = 15;
const LEVELER_RATIO = 3;
// The leveler takes 20 dB off a 0 dBFS peak; the make-up gives most of it back.
const MAKE_UP = 2.0 * (10 ** (20 / 20)) ** 0.6;
const LIMIT = 10 ** (-1 / 20);

const pole = (tau) => 1 - Math.exp(-1 / (tau * sampleRate));

class VadProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = (options && options.processorOptions) || {};
    this.threshold = THRESHOLD;
    this.muted = o.muted === true;
    this.pushToTalk = o.pushToTalk === true;
    this.held = this.pushToTalk && o.held === true;
    this.holdBlocks = Math.ceil((0.3 * sampleRate) / BLOCK);
    this.tailBlocks = Math.ceil((0.2 * sampleRate) / BLOCK);
    this.hold = 0;
    this.open = false;
    this.levDb = 0;
    this.limEnv = 0;
    this.gateEnv = 0;
    this.cLevAttack = pole(0.02);
    this.cLevRelease = pole(0.4);
    this.cLimRelease = pole(0.05);
    this.cGateAttack = pole(0.005);
    this.cGateRelease = pole(0.025);
    this.gatePort = null;
    this.port.onmessage = (e) => this.onMessage(e.data || {});
  }

  onMessage(m) {
    switch (m.type) {
      case 'setThreshold':
        if (typeof m.value === 'number' && Number.isFinite(m.value)) this.threshold = m.value;
        break;
      case 'setMuted':
        this.muted = m.value === true;
        if (this.muted) {
          this.hold = 0;
          this.edge();
        }
        break;
      case 'setTalkGate':
        this.pushToTalk = m.pushToTalk === true;
        this.held = this.pushToTalk && m.held === true;
        break;
      case 'setGatePort':
        this.gatePort = m.port || null;
        if (this.gatePort) this.gatePort.postMessage({ type: 'gate', open: this.open });
        break;
    }
  }

  edge() {
    const open = this.hold > 0;
    if (open === this.open) return;
    this.open = open;
    this.port.postMessage({ type: 'speaking', value: open });
    if (this.gatePort) this.gatePort.postMessage({ type: 'gate', open });
  }

  process(inputs, outputs) {
    const input = inputs[0] || [];
    const out = outputs[0];
    const n = out[0].length;
    const half = LEVELER_KNEE_DB / 2;
    const slope = 1 - 1 / LEVELER_RATIO;
    let sum = 0;
    for (let i = 0; i < n; i++) {
      let peak = 0;
      for (let c = 0; c < input.length; c++) {
        const a = Math.abs(input[c][i]);
        if (a > peak) peak = a;
      }
      const over = 20 * Math.log10(peak + 1e-12) - LEVELER_THRESHOLD_DB;
      const red = over > half ? slope * over : over > -half ? (slope * (over + half) * (over + half)) / (2 * LEVELER_KNEE_DB) : 0;
      this.levDb += (red > this.levDb ? this.cLevAttack : this.cLevRelease) * (red - this.levDb);
      let gain = 10 ** (-this.levDb / 20) * MAKE_UP;
      const p = peak * gain;
      this.limEnv = p > this.limEnv ? p : this.limEnv + this.cLimRelease * (p - this.limEnv);
      if (this.limEnv > LIMIT) gain *= LIMIT / this.limEnv;
      for (let c = 0; c < out.length; c++) {
        const src = input[c] || input[0];
        out[c][i] = src ? src[i] * gain : 0;
      }
      sum += out[0][i] * out[0][i];
    }
    const judged = this.pushToTalk ? this.held : Math.sqrt(sum / n) > this.threshold;
    if (!this.muted && judged) this.hold = this.pushToTalk ? this.tailBlocks : this.holdBlocks;
    else if (this.hold > 0) this.hold--;
    this.edge();
    const target = this.open ? 1 : 0;
    const coef = this.open ? this.cGateAttack : this.cGateRelease;
    for (let i = 0; i < n; i++) {
      this.gateEnv += coef * (target - this.gateEnv);
      if (!this.open && this.gateEnv < 1e-5) this.gateEnv = 0;
      for (let c = 0; c < out.length; c++) out[c][i] *= this.gateEnv;
    }
    return true;
  }
}

class MasterLimiterProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.env = 0;
    this.cRelease = pole(0.1);
  }

  process(inputs, outputs) {
    const input = inputs[0] || [];
    const out = outputs[0];
    // nobody is connected (a call alone): silence, and the envelope starts afresh
    if (input.length === 0) {
      this.env = 0;
      for (let c = 0; c < out.length; c++) out[c].fill(0);
      return true;
    }
    const n = out[0].length;
    for (let i = 0; i < n; i++) {
      let peak = 0;
      for (let c = 0; c < input.length; c++) {
        const a = Math.abs(input[c][i]);
        if (a > peak) peak = a;
      }
      this.env = peak > this.env ? peak : this.env + this.cRelease * (peak - this.env);
      const gain = this.env > LIMIT ? LIMIT / this.env : 1;
      for (let c = 0; c < out.length; c++) {
        const src = input[c] || input[0];
        const y = src ? src[i] * gain : 0;
        out[c][i] = y > 1 ? 1 : y < -1 ? -1 : y;
      }
    }
    return true;
  }
}

registerProcessor('vad-processor', VadProcessor);
registerProcessor('master-limiter', MasterLimiterProcessor);
