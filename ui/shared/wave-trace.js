// The microphone wave drawn as an SVG path: a noise gate takes the hiss off, and a peak
// tracker (instant attack, slow release) scales the drawing so a quiet voice still fills it.
// Samples are bytes with 128 as zero.

export const WAVE_W = 24;
export const WAVE_CY = 12;
export const WAVE_AMP = 8.5;
export const WAVE_PEAK_FLOOR = 0.04;
export const WAVE_PEAK_RELEASE = 0.96;
export const WAVE_GATE = 0.03;
export const FLAT_WAVE_D = 'M0 12L24 12';

const gate = (sample) => {
  const deviation = (sample - 128) / 128;
  const magnitude = Math.abs(deviation) - WAVE_GATE;
  return magnitude > 0 ? Math.sign(deviation) * magnitude : 0;
};

const clamp = (value) => Math.min(1, Math.max(-1, value));
const fixed = (value) => value.toFixed(2);
const pair = ([x, y]) => `${fixed(x)} ${fixed(y)}`;

const straightPath = (points) => points.map((point, i) => `${i ? 'L' : 'M'}${pair(point)}`).join('');

// Catmull-Rom through the points, as cubic curves.
const smoothPath = (points) => {
  let d = `M${pair(points[0])}`;
  for (let i = 0; i + 1 < points.length; i += 1) {
    const p0 = points[i - 1] || points[i];
    const p1 = points[i];
    const p2 = points[i + 1];
    const p3 = points[i + 2] || p2;
    const c1 = [p1[0] + (p2[0] - p0[0]) / 6, p1[1] + (p2[1] - p0[1]) / 6];
    const c2 = [p2[0] - (p3[0] - p1[0]) / 6, p2[1] - (p3[1] - p1[1]) / 6];
    d += `C${pair(c1)} ${pair(c2)} ${pair(p2)}`;
  }
  return d;
};

export const createTrace = ({ smooth = false } = {}) => {
  let peak = WAVE_PEAK_FLOOR;
  return {
    reset() {
      peak = WAVE_PEAK_FLOOR;
      return FLAT_WAVE_D;
    },
    draw(samples) {
      if (!samples || samples.length < 2) return FLAT_WAVE_D;
      const gated = Array.from(samples, gate);
      const frameMax = Math.max(...gated.map(Math.abs));
      peak = Math.max(frameMax, WAVE_PEAK_FLOOR, peak * WAVE_PEAK_RELEASE);
      const scale = 0.9 / peak;
      const last = gated.length - 1;
      const points = gated.map((value, i) => [(i / last) * WAVE_W, WAVE_CY - clamp(value * scale) * WAVE_AMP]);
      return smooth ? smoothPath(points) : straightPath(points);
    },
  };
};
