// Audio worklet processors of the voice engine's next chain.
//  - "voice-next": the microphone path in one pass on 10 ms frames: noise
//    suppression (RNNoise, or DeepFilterNet 3 when given), the voice gate, the
//    speaking-level leveler, a compressor and a limiter.
//  - "peer-leveler": brings each person's received voice to the same level.
// Plain script, loaded with audioWorklet.addModule("/voice-next.js").
/* global sampleRate, registerProcessor, AudioWorkletProcessor */

const FRAME = 480;
const CEILING = 10 ** (-2 / 20);
const DEFAULT_GATE_DB = -55;
const HYSTERESIS_DB = 6;
const VOICE_OPEN = 0.8;
const VOICE_HOLD = 0.5;
const HOLD_FRAMES = 30;
const TALK_TAIL_FRAMES = 20;
const TARGET_DB = -24;
const MAX_BOOST_DB = 30;
const MAX_CUT_DB = 12;
const VOICE_SURE = 0.8;
const STEADY_LEARN_S = 6;
const STEADY_STEP_DB = 4;
const QUICK_LEARN_S = 0.4;
const QUICK_FRAMES = 150;
const COMP_THRESHOLD_DB = TARGET_DB + 3;
const COMP_KNEE_DB = 6;
const COMP_SLOPE = 0.75;
const METER_FRAMES = 2;
const PCM = 32768;
const DFN_DELAY = 3;
const DFN_GATES = [-100, 100, 100];
const RING = 4 * FRAME;
/** Below this 10 ms mean square the compressor is under its knee: no reduction, no logarithm needed. */
const COMP_KNEE_LOW_POWER = 10 ** ((COMP_THRESHOLD_DB - COMP_KNEE_DB / 2) / 10);
/** dB of gain reduction to the natural log of its linear factor. */
const NEG_DB_TO_LN = -Math.LN10 / 20;

const PEER_ACTIVE_DB = -55;
const PEER_MAX_BOOST_DB = 15;
const PEER_MAX_CUT_DB = 12;
const PEER_LEARN_S = 10;
const PEER_SPREAD_DB = 10;
const PEER_PEAK_FALL_DB = 0.1;

/** One-pole coefficient per sample for a time constant in seconds. */
const pole = (tau) => 1 - Math.exp(-1 / (tau * sampleRate));
const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
const round1 = (v) => Math.round(v * 10) / 10;
const gcd = (a, b) => (b === 0 ? a : gcd(b, a % b));
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

function frameDb(buf) {
  let sum = 0;
  for (let i = 0; i < buf.length; i++) sum += buf[i] * buf[i];
  return 10 * Math.log10(sum / buf.length + 1e-12);
}

/** RNNoise from its wasm bytes: process(input, output) answers the voice probability. */
function makeRnnoise(bytes) {
  const module = new WebAssembly.Module(bytes);
  let memory = null;
  const env = {};
  const imports = { env };
  for (const imp of WebAssembly.Module.imports(module)) {
    if (imp.kind !== 'function') continue;
    imports[imp.module] ??= {};
    imports[imp.module][imp.name] = () => 0;
  }
  imports.env ??= env;
  imports.env.emscripten_memcpy_big = (dest, src, num) => {
    new Uint8Array(memory.buffer).copyWithin(dest, src, src + num);
  };
  imports.env.emscripten_resize_heap = (requested) => {
    const pages = Math.ceil((requested - memory.buffer.byteLength) / 65536);
    try {
      if (pages > 0) memory.grow(pages);
      return 1;
    } catch {
      return 0;
    }
  };
  imports.env.__assert_fail = () => {
    throw new Error('rnnoise assertion failed');
  };
  const ex = new WebAssembly.Instance(module, imports).exports;
  memory = ex.memory;
  if (typeof ex._initialize === 'function') ex._initialize();
  else if (typeof ex.__wasm_call_ctors === 'function') ex.__wasm_call_ctors();
  if (typeof ex.rnnoise_get_frame_size === 'function' && ex.rnnoise_get_frame_size() !== FRAME) throw new Error('rnnoise frame size is not 480');
  const state = ex.rnnoise_create(0);
  const inPtr = ex.malloc(FRAME * 4);
  const outPtr = ex.malloc(FRAME * 4);
  let heap = new Float32Array(memory.buffer);
  return {
    process(input, output) {
      if (heap.buffer !== memory.buffer) heap = new Float32Array(memory.buffer);
      const i0 = inPtr >> 2;
      for (let i = 0; i < FRAME; i++) heap[i0 + i] = input[i] * PCM;
      const v = ex.rnnoise_process_frame(state, outPtr, inPtr);
      if (heap.buffer !== memory.buffer) heap = new Float32Array(memory.buffer);
      const o0 = outPtr >> 2;
      for (let i = 0; i < FRAME; i++) output[i] = heap[o0 + i] / PCM;
      return v;
    },
  };
}

/** DeepFilterNet 3 from its wasm bytes (no imports); samples are ±1 floats. */
function makeDeepFilter(bytes) {
  const ex = new WebAssembly.Instance(new WebAssembly.Module(bytes), {}).exports;
  const memory = ex.memory;
  const state = ex.df_init(DFN_GATES[0], DFN_GATES[1], DFN_GATES[2]);
  if (ex.df_hop(state) !== FRAME) throw new Error('deepfilternet hop is not 480');
  const inPtr = ex.df_alloc(FRAME);
  const outPtr = ex.df_alloc(FRAME);
  let heap = new Float32Array(memory.buffer);
  return {
    process(input, output) {
      if (heap.buffer !== memory.buffer) heap = new Float32Array(memory.buffer);
      heap.set(input, inPtr >> 2);
      ex.df_process(state, inPtr, outPtr);
      if (heap.buffer !== memory.buffer) heap = new Float32Array(memory.buffer);
      output.set(heap.subarray(outPtr >> 2, (outPtr >> 2) + FRAME));
    },
  };
}

class VoiceNextProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = (options && options.processorOptions) || {};
    this.rnn = null;
    this.dfn = null;
    if (o.wasm) {
      try {
        this.rnn = makeRnnoise(o.wasm);
      } catch (err) {
        this.rnn = null;
      }
    }
    if (o.dfn) {
      try {
        this.dfn = makeDeepFilter(o.dfn);
      } catch (err) {
        this.dfn = null;
      }
    }
    this.rnnoiseDelay = o.rnnoiseDelay === 1 ? 1 : 2;
    this.noise = o.noise !== false;
    this.muted = o.muted === true;
    this.pushToTalk = o.pushToTalk === true;
    this.held = this.pushToTalk && o.held === true;
    this.gateDb = finite(o.gateDb) ? o.gateDb : DEFAULT_GATE_DB;
    this.setSpeech(o.speechDb);
    this.metering = false;
    this.meterMax = -Infinity;
    this.meterCount = 0;
    this.gatePort = null;
    this.ended = false;

    this.frame = new Float32Array(FRAME);
    this.fill = 0;
    this.denoised = new Float32Array(FRAME);
    this.scratch = new Float32Array(FRAME);
    this.dry = new Float32Array(4 * FRAME);
    this.dryAt = 0;
    this.ring = new Float32Array(RING);
    this.readAt = 0;
    this.writeAt = -1;

    this.hold = 0;
    this.open = false;
    this.prevV = 0;
    this.sure = false;
    this.rideFrom = 1;

    this.rmsEnv = 0;
    this.compDb = 0;
    this.limEnv = 0;
    this.gateEnv = 0;
    this.cRms = pole(0.01);
    this.cCompAttack = pole(0.01);
    this.cCompRelease = pole(0.3);
    this.cLimRelease = pole(0.05);
    this.cGateAttack = pole(0.005);
    this.cGateRelease = pole(0.025);
    this.quickCoef = 1 - Math.exp(-(FRAME / sampleRate) / QUICK_LEARN_S);
    this.steadyCoef = 1 - Math.exp(-(FRAME / sampleRate) / STEADY_LEARN_S);

    this.port.onmessage = (e) => this.onMessage(e.data || {});
    this.postNoise();
  }

  engine() {
    return this.dfn ? 'deepfilternet' : this.rnn ? 'rnnoise' : null;
  }

  postNoise() {
    const engine = this.engine();
    this.port.postMessage({ type: 'noise', ok: engine !== null, engine });
  }

  setSpeech(value) {
    if (finite(value)) {
      this.learned = value;
      this.quickLeft = 0;
    } else {
      this.learned = TARGET_DB;
      this.quickLeft = QUICK_FRAMES;
    }
  }

  onMessage(m) {
    switch (m.type) {
      case 'setGateDb':
        if (finite(m.value)) this.gateDb = m.value;
        break;
      case 'setNoise':
        this.noise = m.on !== false;
        break;
      case 'setMeter':
        this.metering = m.on === true;
        this.meterMax = -Infinity;
        this.meterCount = 0;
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
      case 'setSpeechDb':
        this.setSpeech(m.value);
        break;
      case 'end':
        this.ended = true;
        this.port.onmessage = null;
        if (this.gatePort) this.gatePort.close();
        this.gatePort = null;
        break;
    }
  }

  /** Posts the speaking and gate messages when the gate's state changed. */
  edge() {
    const open = this.hold > 0;
    if (open === this.open) return;
    this.open = open;
    if (open) this.port.postMessage({ type: 'speaking', value: true });
    else this.port.postMessage({ type: 'speaking', value: false, speechDb: round1(this.learned) });
    if (this.gatePort) this.gatePort.postMessage({ type: 'gate', open });
  }

  /**
   * Muted and shut (the release has run out): nothing leaves, so the frame
   * only enters the dry ring and the meter; the denoiser and the dynamics
   * rest until the microphone is unmuted.
   */
  restFrame(level) {
    const ring = this.ring;
    let w = this.writeAt;
    for (let i = 0; i < FRAME; i++) {
      ring[w] = 0;
      w = w + 1 === RING ? 0 : w + 1;
    }
    this.writeAt = w;
    this.prevV = 0;
    this.sure = false;
    this.dry.set(this.frame, this.dryAt * FRAME);
    this.dryAt = (this.dryAt + 1) % 4;
    this.meter(level);
  }

  meter(level) {
    if (!this.metering) return;
    if (level > this.meterMax) this.meterMax = level;
    if (++this.meterCount >= METER_FRAMES) {
      this.port.postMessage({ type: 'level', db: round1(this.meterMax), open: this.open });
      this.meterMax = -Infinity;
      this.meterCount = 0;
    }
  }

  processFrame() {
    const frame = this.frame;
    const level = frameDb(frame);
    if (this.muted && this.hold === 0 && this.gateEnv === 0) {
      this.restFrame(level);
      return;
    }

    // Denoise.
    let v = -1;
    let denoisedOk = false;
    if (this.rnn) {
      try {
        v = this.rnn.process(frame, this.dfn ? this.scratch : this.denoised);
        denoisedOk = !this.dfn;
      } catch (err) {
        this.rnn = null;
        v = -1;
        this.postNoise();
      }
    }
    if (this.dfn) {
      try {
        this.dfn.process(frame, this.denoised);
        denoisedOk = true;
      } catch (err) {
        this.dfn = null;
        denoisedOk = false;
        this.postNoise();
      }
    }
    const d = this.dfn ? DFN_DELAY : this.rnnoiseDelay;
    let leaving;
    if (this.noise && denoisedOk) leaving = this.denoised;
    else {
      const at = ((this.dryAt - d + 4) % 4) * FRAME;
      leaving = this.dry.subarray(at, at + FRAME);
    }

    // Judgement and hold.
    let judged;
    if (this.pushToTalk) judged = this.held;
    else if (v < 0) judged = level >= this.gateDb - (this.open ? HYSTERESIS_DB : 0);
    else if (this.open) judged = v >= VOICE_HOLD && level >= this.gateDb - HYSTERESIS_DB;
    else judged = (v + this.prevV) / 2 >= VOICE_OPEN && level >= this.gateDb;
    if (!this.muted && judged) this.hold = this.pushToTalk ? TALK_TAIL_FRAMES : HOLD_FRAMES;
    else if (this.hold > 0) this.hold--;
    this.edge();

    // Learning the speaking level from the frame leaving.
    if (this.open && this.sure && !this.muted) {
      const off = frameDb(leaving) - this.learned;
      if (this.quickLeft > 0) {
        this.learned += this.quickCoef * off;
        this.quickLeft--;
      } else {
        this.learned += this.steadyCoef * clamp(off, -STEADY_STEP_DB, STEADY_STEP_DB);
      }
    }
    this.sure = judged && !this.muted && (v < 0 || v >= VOICE_SURE);
    this.prevV = v > 0 ? v : 0;

    // Ride gain, compressor, limiter, gate. The envelopes live in locals for
    // the loop and go back to the processor after it.
    const rideTo = 10 ** (clamp(TARGET_DB - this.learned, -MAX_CUT_DB, MAX_BOOST_DB) / 20);
    const rideFrom = this.rideFrom;
    this.rideFrom = rideTo;
    const rideStep = (rideTo - rideFrom) / FRAME;
    const gateTarget = this.open ? 1 : 0;
    const cGate = this.open ? this.cGateAttack : this.cGateRelease;
    const shutting = !this.open;
    const cRms = this.cRms;
    const cAttack = this.cCompAttack;
    const cRelease = this.cCompRelease;
    const cLim = this.cLimRelease;
    const ring = this.ring;
    let rmsEnv = this.rmsEnv;
    let compDb = this.compDb;
    let limEnv = this.limEnv;
    let gateEnv = this.gateEnv;
    let w = this.writeAt;
    for (let i = 0; i < FRAME; i++) {
      let x = leaving[i] * (rideFrom + rideStep * (i + 1));
      rmsEnv += cRms * (x * x - rmsEnv);
      let red = 0;
      if (rmsEnv > COMP_KNEE_LOW_POWER) {
        const over = 10 * Math.log10(rmsEnv + 1e-12) - COMP_THRESHOLD_DB;
        red = over > COMP_KNEE_DB / 2 ? COMP_SLOPE * over : (COMP_SLOPE * (over + COMP_KNEE_DB / 2) * (over + COMP_KNEE_DB / 2)) / (2 * COMP_KNEE_DB);
      }
      compDb += (red > compDb ? cAttack : cRelease) * (red - compDb);
      if (compDb > 1e-6) x *= Math.exp(compDb * NEG_DB_TO_LN);
      const a = x < 0 ? -x : x;
      limEnv = a > limEnv ? a : limEnv + cLim * (a - limEnv);
      if (limEnv > CEILING) x *= CEILING / limEnv;
      gateEnv += cGate * (gateTarget - gateEnv);
      if (shutting && gateEnv < 1e-5) gateEnv = 0;
      ring[w] = x * gateEnv;
      w = w + 1 === RING ? 0 : w + 1;
    }
    this.rmsEnv = rmsEnv;
    this.compDb = compDb;
    this.limEnv = limEnv;
    this.gateEnv = gateEnv;
    this.writeAt = w;

    // The input enters the dry ring.
    this.dry.set(frame, this.dryAt * FRAME);
    this.dryAt = (this.dryAt + 1) % 4;
    this.meter(level);
  }

  process(inputs, outputs) {
    if (this.ended) return false;
    const out = outputs[0];
    if (!out || out.length === 0) return true;
    const n = out[0].length;
    if (this.writeAt < 0) this.writeAt = FRAME - gcd(FRAME, n);
    const input = inputs[0] && inputs[0].length ? inputs[0][0] : null;
    for (let i = 0; i < n; i++) {
      this.frame[this.fill++] = input ? input[i] : 0;
      if (this.fill === FRAME) {
        this.processFrame();
        this.fill = 0;
      }
    }
    const ch0 = out[0];
    let r = this.readAt;
    for (let i = 0; i < n; i++) {
      ch0[i] = this.ring[r];
      r = r + 1 === RING ? 0 : r + 1;
    }
    this.readAt = r;
    for (let c = 1; c < out.length; c++) out[c].set(ch0);
    return true;
  }
}

class PeerLevelerProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = (options && options.processorOptions) || {};
    const known = finite(o.levelDb);
    this.learned = known ? o.levelDb : TARGET_DB;
    this.quickLeft = known ? 0 : QUICK_FRAMES;
    this.posted = this.learned;
    this.peak = -Infinity;
    this.window = Math.round(0.01 * sampleRate);
    this.sum = 0;
    this.count = 0;
    this.quickCoef = 1 - Math.exp(-0.01 / QUICK_LEARN_S);
    this.steadyCoef = 1 - Math.exp(-0.01 / PEER_LEARN_S);
    this.cGain = pole(0.2);
    this.target = this.targetGain();
    this.gain = known ? this.target : 1;
    this.ended = false;
    this.port.onmessage = (e) => {
      if (e.data && e.data.type === 'end') {
        this.ended = true;
        this.port.onmessage = null;
      }
    };
  }

  targetGain() {
    return 10 ** (clamp(TARGET_DB - this.learned, -PEER_MAX_CUT_DB, PEER_MAX_BOOST_DB) / 20);
  }

  learnWindow() {
    const level = 10 * Math.log10(this.sum / this.count + 1e-12);
    this.sum = 0;
    this.count = 0;
    if (level <= PEER_ACTIVE_DB) return;
    this.peak = Math.max(level, this.peak - PEER_PEAK_FALL_DB);
    if (level < this.peak - PEER_SPREAD_DB) return;
    const off = level - this.learned;
    if (this.quickLeft > 0) {
      this.learned += this.quickCoef * off;
      this.quickLeft--;
    } else {
      this.learned += this.steadyCoef * clamp(off, -STEADY_STEP_DB, STEADY_STEP_DB);
    }
    this.target = this.targetGain();
    if (Math.abs(this.learned - this.posted) >= 1) {
      this.posted = this.learned;
      this.port.postMessage({ type: 'level', db: round1(this.learned) });
    }
  }

  process(inputs, outputs) {
    if (this.ended) return false;
    const input = inputs[0] || [];
    const out = outputs[0];
    const n = out[0].length;
    const in0 = input[0];
    for (let i = 0; i < n; i++) {
      const s = in0 ? in0[i] : 0;
      this.sum += s * s;
      if (++this.count >= this.window) this.learnWindow();
      this.gain += this.cGain * (this.target - this.gain);
      for (let c = 0; c < out.length; c++) {
        const src = input[c] || in0;
        out[c][i] = src ? src[i] * this.gain : 0;
      }
    }
    return true;
  }
}

registerProcessor('voice-next', VoiceNextProcessor);
registerProcessor('peer-leveler', PeerLevelerProcessor);
