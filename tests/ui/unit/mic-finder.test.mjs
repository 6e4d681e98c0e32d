import assert from 'node:assert/strict';
import test from 'node:test';

import { DEFAULT_ID, matchMic } from '../../../ui/shared/mic-finder.js';

const mics = [
  { id: 'PulseAudio:a', label: 'Desk mic', isDefault: true },
  { id: 'PulseAudio:b', label: 'Headset', isDefault: false },
  { id: 'PulseAudio:c', label: '', isDefault: false },
  { id: 'PulseAudio:d', label: 'Headset', isDefault: false },
];

test('matchMic finds a stored choice by id, then by its label', () => {
  const cases = [
    [null, mics, null],
    [{ id: 'PulseAudio:b', label: 'Headset' }, [], null],
    [{ id: 'PulseAudio:c', label: 'Old name' }, mics, mics[2]],
    [{ id: 'PulseAudio:gone', label: 'Headset' }, mics, mics[1]],
    [{ id: 'PulseAudio:gone', label: '' }, mics, null],
    [{ id: 'PulseAudio:gone', label: 'Nothing like it' }, mics, null],
  ];
  for (const [choice, list, expected] of cases) assert.equal(matchMic(choice, list), expected, JSON.stringify(choice));
});

test('the default identifier is "default"', () => {
  assert.equal(DEFAULT_ID, 'default');
});
