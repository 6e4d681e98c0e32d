import assert from 'node:assert/strict';
import test from 'node:test';

import {
  STYLE_LANGUAGES, UNKNOWN_LANG, UNKNOWN_LANG_LABEL, pickStyleLanguage, styleLangName,
} from '../../../ui/shared/style-languages.js';

test('the 52 dictation languages in English: English first, then by name', () => {
  assert.equal(STYLE_LANGUAGES.length, 52);
  assert.deepEqual(STYLE_LANGUAGES[0], { code: 'en', name: 'English' });
  const rest = STYLE_LANGUAGES.slice(1).map((language) => language.name);
  assert.deepEqual(rest, [...rest].sort());
  assert.equal(new Set(STYLE_LANGUAGES.map((language) => language.code)).size, 52);
  assert.ok(!STYLE_LANGUAGES.some((language) => language.code === UNKNOWN_LANG));
});

test('styleLangName shows the name, the Unknown label, or the code itself', () => {
  assert.equal(styleLangName('yue'), 'Cantonese');
  assert.equal(styleLangName('tl'), 'Tagalog');
  assert.equal(styleLangName('xx'), 'xx');
  assert.equal(UNKNOWN_LANG_LABEL, 'Unknown');
  assert.equal(styleLangName(''), 'Unknown');
  assert.equal(styleLangName('unknown'), 'Unknown');
});

test('pickStyleLanguage takes the first tag that names a listed language', () => {
  const cases = [
    [['fil-PH', 'en'], 'tl'], [['EN_us'], 'en'], [['pt-BR'], 'pt'], [['zh-HK'], 'yue'], [['zh-MO'], 'yue'],
    [['zh-CN'], 'zh'], [['nb-NO'], 'no'], [['nn'], 'no'], [['iw'], 'he'], [['in-ID'], 'id'],
    [['tlh', 'de-AT'], 'de'], [['tlh'], null], [[], null],
  ];
  for (const [tags, code] of cases) assert.equal(pickStyleLanguage(tags), code, tags.join(','));
});
