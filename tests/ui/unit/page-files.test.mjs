// The page files hold nothing the page policy would refuse, and put text in as text: no
// inline script or style, no event-handler or style attributes, no markup from strings.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'ui');
const files = (extension) => fs.readdirSync(ui, { recursive: true })
  .filter((file) => file.endsWith(extension))
  .map((file) => [file, fs.readFileSync(path.join(ui, file), 'utf8')]);

test('pages carry no inline script, style or handler', () => {
  for (const [file, text] of files('.html')) {
    for (const script of text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
      assert.match(script[1], /\bsrc="/, `${file}: a script without src`);
      assert.equal(script[2].trim(), '', `${file}: inline script`);
    }
    assert.doesNotMatch(text, /<style\b/i, `${file}: style element`);
    assert.doesNotMatch(text, /\sstyle\s*=/i, `${file}: style attribute`);
    assert.doesNotMatch(text, /\son[a-z]+\s*=/i, `${file}: event-handler attribute`);
    assert.doesNotMatch(text, /javascript:/i, `${file}: script address`);
  }
});

test('scripts build elements from text, never from markup, and never write style as markup', () => {
  const forbidden = [
    /\.innerHTML\s*=/, /\.outerHTML\s*=/, /insertAdjacentHTML/, /document\.write/, /createContextualFragment/,
    /DOMParser/, /setAttribute\(\s*['"]style['"]/, /\.cssText/, /setAttribute\(\s*['"]on/, /\beval\(/, /new Function\(/,
  ];
  for (const [file, text] of files('.js')) {
    for (const pattern of forbidden) assert.doesNotMatch(text, pattern, `${file}: ${pattern}`);
  }
});
