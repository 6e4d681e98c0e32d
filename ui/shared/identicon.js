// The picture of an account without a photo: a symmetric 5 x 5 pattern in one of ten
// colour pairs, made from the e-mail address alone, so it is the same on every computer.

export const PALETTE = Object.freeze([
  ['#73a1de', '#253141'], // blue
  ['#7376de', '#252641'], // indigo
  ['#a173de', '#312541'], // violet
  ['#de73af', '#412535'], // pink
  ['#de7384', '#412529'], // rose
  ['#de9a73', '#412f25'], // orange
  ['#deb773', '#413725'], // amber
  ['#73dea5', '#254132'], // green
  ['#73decc', '#25413d'], // teal
  ['#73c9de', '#253c41'], // cyan
]);

const PATTERN_SEEDS = 16;
const COLOUR_SEED = 0x9e3779b9;

// 32-bit FNV-1a over the UTF-16 code units, started from the offset basis XOR seed.
export const fnv1a = (key, seed) => {
  let hash = (0x811c9dc5 ^ seed) >>> 0;
  for (let i = 0; i < key.length; i += 1) {
    hash ^= key.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
};

const countBits = (value) => {
  let count = 0;
  for (let rest = value; rest; rest &= rest - 1) count += 1;
  return count;
};

// The first 15-bit pattern with 5 to 11 cells set; the last seed's when none is balanced.
const patternBits = (key) => {
  let bits = 0;
  for (let seed = 0; seed < PATTERN_SEEDS; seed += 1) {
    bits = fnv1a(key, seed) & 0x7fff;
    const set = countBits(bits);
    if (set >= 5 && set <= 11) break;
  }
  return bits;
};

export const identiconUrl = (email) => {
  const key = String(email || '').trim().toLowerCase();
  const bits = patternBits(key);
  const [pattern, background] = PALETTE[fnv1a(key, COLOUR_SEED) % PALETTE.length];
  const cells = [];
  for (let row = 0; row < 5; row += 1) {
    for (let column = 0; column < 3; column += 1) {
      if (!(bits & (1 << (row * 3 + column)))) continue;
      cells.push(`<rect x="${column}" y="${row}" width="1" height="1"/>`);
      if (column < 2) cells.push(`<rect x="${4 - column}" y="${row}" width="1" height="1"/>`);
    }
  }
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="-1.1 -1.1 7.2 7.2" shape-rendering="crispEdges">'
    + `<rect x="-1.1" y="-1.1" width="7.2" height="7.2" fill="${background}"/>`
    + `<g fill="${pattern}">${cells.join('')}</g></svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
};
