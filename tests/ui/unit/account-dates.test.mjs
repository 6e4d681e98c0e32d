// The account's dates as the user reads them: a day without a time is that calendar day in
// the user's own zone; the year shows only when it is not this year.
import assert from 'node:assert/strict';
import test from 'node:test';

import { formatRenewal } from '../../../ui/account-dates.js';

const NOW = new Date(2026, 4, 20, 12, 0, 0);

test('dates in the interface language, with the year only for another year', () => {
  const cases = [
    [undefined, ''], [null, ''], ['', ''], ['not a date', ''], [Number.NaN, ''], [{}, ''],
    ['2026-03-15', 'Mar 15'],
    ['2027-01-02', 'Jan 2, 2027'],
    ['2025-12-31', 'Dec 31, 2025'],
    [new Date(2026, 6, 4, 9, 30).getTime(), 'Jul 4'],
    [new Date(2026, 6, 4, 9, 30).toISOString(), 'Jul 4'],
  ];
  for (const [value, shown] of cases) assert.equal(formatRenewal(value, 'en', NOW), shown, String(value));
  assert.equal(formatRenewal('2026-03-15', 'de', NOW), '15. März');
  assert.equal(formatRenewal('2027-03-15', 'fr', NOW), '15 mars 2027');
});

// Node follows a change of TZ at once; the zone is put back when the test ends.
const inZone = (zone, value) => {
  const before = process.env.TZ;
  process.env.TZ = zone;
  try {
    return formatRenewal(value, 'en', new Date(2026, 4, 20));
  } finally {
    if (before === undefined) delete process.env.TZ;
    else process.env.TZ = before;
  }
};

test('a date without a time is the same calendar day in every zone', () => {
  for (const zone of ['America/Los_Angeles', 'UTC', 'Pacific/Kiritimati', 'Pacific/Pago_Pago']) {
    assert.equal(inZone(zone, '2026-03-15'), 'Mar 15', zone);
    assert.equal(inZone(zone, '2026-01-01'), 'Jan 1', zone);
  }
  // A moment in time is shown on the day it falls in the user's zone.
  assert.equal(inZone('America/Los_Angeles', '2026-03-15T03:00:00Z'), 'Mar 14');
  assert.equal(inZone('Asia/Tokyo', '2026-03-15T20:00:00Z'), 'Mar 16');
});
