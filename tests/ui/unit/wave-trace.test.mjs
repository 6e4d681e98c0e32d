import assert from 'node:assert/strict';
import test from 'node:test';

import { FLAT_WAVE_D, WAVE_PEAK_FLOOR, createTrace } from '../../../ui/shared/wave-trace.js';

const points = (d) => [...d.matchAll(/[ML]([\d.-]+) ([\d.-]+)/g)].map(([, x, y]) => [Number(x), Number(y)]);
const frame = (value) => new Array(32).fill(value);

test('silence and hiss inside the gate draw a flat line', () => {
  for (const samples of [frame(128), frame(131), frame(125), frame(128).map((v, i) => v + ((i % 7) - 3))]) {
    const d = createTrace().draw(samples);
    assert.ok(d.startsWith('M0.00 12.00L0.77 12.00'), d);
    assert.ok(points(d).every(([, y]) => y === 12));
  }
  const d = createTrace().draw(frame(132));
  assert.ok(points(d).every(([, y]) => y < 12), 'four steps pass the gate');
});

test('fewer than two samples draw the flat line', () => {
  const trace = createTrace();
  assert.equal(trace.draw([]), FLAT_WAVE_D);
  assert.equal(trace.draw([255]), FLAT_WAVE_D);
  assert.equal(trace.reset(), FLAT_WAVE_D);
});

test('the loudest recent sample reaches 90 % of the half-height', () => {
  const samples = frame(128);
  samples[5] = 255; // gated +0.9622
  samples[9] = 0; // gated -0.97, the frame's peak
  const drawn = points(createTrace().draw(samples));
  assert.equal(drawn[9][1], 19.65); // 12 + 0.9 x 8.5
  assert.equal(drawn[5][1], 4.41); // 12 - 0.9622 x 0.9 / 0.97 x 8.5
  assert.equal(drawn[31][0], 24);
});

test('after a loud frame the peak falls by 0.96 per frame down to the floor', () => {
  const trace = createTrace();
  const loud = frame(128);
  loud[0] = 255;
  trace.draw(loud);
  const quiet = frame(128);
  quiet[0] = 160; // deviation 0.25 - gate 0.03 = 0.22
  const peakAfter = (frames) => (127 / 128 - 0.03) * 0.96 ** frames;
  for (let n = 1; n <= 40; n += 1) {
    const y = points(trace.draw(quiet))[0][1];
    const peak = Math.max(0.22, WAVE_PEAK_FLOOR, peakAfter(n));
    assert.equal(y, Number((12 - Math.min(1, 0.22 * (0.9 / peak)) * 8.5).toFixed(2)), `frame ${n}`);
  }
  trace.reset();
  const again = points(trace.draw(quiet))[0][1];
  assert.equal(again, Number((12 - 0.9 * 8.5).toFixed(2)));
});

test('the smooth trace passes through the same points with cubic curves', () => {
  const samples = frame(128).map((v, i) => (i % 4 === 0 ? 200 : v));
  const straight = points(createTrace().draw(samples));
  const [start, ...curves] = createTrace({ smooth: true }).draw(samples).split('C');
  assert.equal(start, `M${straight[0][0].toFixed(2)} ${straight[0][1].toFixed(2)}`);
  const segments = curves.map((curve) => curve.split(' ').map(Number));
  assert.deepEqual(segments.map((numbers) => numbers.slice(4)), straight.slice(1));
  // The straight points are rounded to two decimals: compare the control points within that.
  const near = (actual, expected) => assert.ok(Math.abs(actual[0] - expected[0]) <= 0.011
    && Math.abs(actual[1] - expected[1]) <= 0.011, `${actual} is not ${expected}`);
  const [p1, p2, p3] = straight;
  // At the start p0 is p1: the first control point is p1 + (p2 - p1) / 6.
  near(segments[0].slice(0, 2), [p1[0] + (p2[0] - p1[0]) / 6, p1[1] + (p2[1] - p1[1]) / 6]);
  // The second control point is p2 - (p3 - p1) / 6.
  near(segments[0].slice(2, 4), [p2[0] - (p3[0] - p1[0]) / 6, p2[1] - (p3[1] - p1[1]) / 6]);
});
