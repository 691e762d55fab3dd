// Push-to-talk capture: collects microphone samples into fixed batches and
// posts each full one; resampling and encoding happen on the page.
class PelmarRecorder extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const size = options && options.processorOptions && options.processorOptions.batch;
    this.size = Math.max(1, Math.round(size || sampleRate * 0.04));
    this.buf = new Float32Array(this.size);
    this.fill = 0;
    this.done = false;
    this.port.onmessage = (e) => {
      if (e.data !== 'stop' || this.done) return;
      this.done = true;
      if (this.fill > 0) this.port.postMessage(this.buf.slice(0, this.fill));
      this.fill = 0;
      this.port.postMessage('stopped');
    };
  }
  process(inputs) {
    if (this.done) return false;
    const ch = inputs[0] && inputs[0][0];
    // No input yet (device still opening): stay alive.
    if (!ch) return true;
    let i = 0;
    while (i < ch.length) {
      const n = Math.min(this.size - this.fill, ch.length - i);
      this.buf.set(ch.subarray(i, i + n), this.fill);
      this.fill += n;
      i += n;
      if (this.fill === this.size) {
        this.port.postMessage(this.buf.slice());
        this.fill = 0;
      }
    }
    return true;
  }
}
registerProcessor('pelmar-recorder', PelmarRecorder);
