import assert from 'node:assert/strict';
import test from 'node:test';

import { PALETTE, fnv1a, identiconUrl } from '../../../ui/shared/identicon.js';

const svgOf = (url) => {
  const prefix = 'data:image/svg+xml;charset=utf-8,';
  assert.ok(url.startsWith(prefix));
  return decodeURIComponent(url.slice(prefix.length));
};

test('fnv1a is 32-bit FNV-1a started from the offset basis XOR the seed', () => {
  assert.equal(fnv1a('', 0), 0x811c9dc5);
  assert.equal(fnv1a('a', 0), 0xe40c292c);
  assert.equal(fnv1a('foobar', 0), 0xbf9cf968);
  assert.equal(fnv1a('', 0x9e3779b9), (0x811c9dc5 ^ 0x9e3779b9) >>> 0);
});

test('an address gives one picture whatever its case and surrounding blanks', () => {
  assert.equal(identiconUrl('  Ada@Example.COM '), identiconUrl('ada@example.com'));
  assert.notEqual(identiconUrl('ada@example.com'), identiconUrl('bob@example.com'));
  assert.equal(identiconUrl(null), identiconUrl(''));
});

test('the picture is a mirrored 5 x 5 pattern on a background with a margin', () => {
  for (const address of ['ada@example.com', 'bob@example.com', '', 'Ωmega@example.gr']) {
    const svg = svgOf(identiconUrl(address));
    assert.match(svg, /^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" viewBox="-1.1 -1.1 7.2 7.2" shape-rendering="crispEdges">/);
    const [, background, pattern] = /<rect x="-1.1" y="-1.1" width="7.2" height="7.2" fill="(#[0-9a-f]{6})"\/><g fill="(#[0-9a-f]{6})">/.exec(svg);
    assert.ok(PALETTE.some(([p, b]) => p === pattern && b === background));
    const cells = [...svg.matchAll(/<rect x="(\d)" y="(\d)" width="1" height="1"\/>/g)].map(([, x, y]) => `${x},${y}`);
    const filled = new Set(cells);
    assert.equal(filled.size, cells.length);
    for (const cell of cells) {
      const [x, y] = cell.split(',').map(Number);
      assert.ok(filled.has(`${4 - x},${y}`), `${address}: ${cell} has no mirror`);
    }
    // 5 to 11 of the 15 free cells set: each side cell is drawn twice.
    const free = cells.filter((cell) => Number(cell.split(',')[0]) <= 2).length;
    assert.ok(free >= 5 && free <= 11, `${address}: ${free} cells`);
  }
});

test('the colour pair follows the seeded hash', () => {
  const key = 'ada@example.com';
  const [pattern, background] = PALETTE[fnv1a(key, 0x9e3779b9) % 10];
  const svg = svgOf(identiconUrl(key));
  assert.ok(svg.includes(`fill="${background}"/><g fill="${pattern}">`));
});
