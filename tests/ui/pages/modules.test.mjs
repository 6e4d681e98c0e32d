// The shared modules in the interface language: key names, the "or" list of modifiers and
// the dictation languages named and sorted in that language.
import assert from 'node:assert/strict';
import test from 'node:test';

import { catalogueScript, withPage } from '../harness/pages.mjs';

const CATALOGUE = {
  languages: [{ code: 'en' }, { code: 'de' }, { code: 'fr' }],
  catalogs: {
    en: { meta_locale: 'en' },
    de: {
      meta_locale: 'de', keys_ctrl: 'Strg', keys_alt: 'Alt', keys_shift: 'Umschalt', keys_meta: 'Meta',
      keys_space: 'Leertaste', keys_esc: 'Esc', keys_numpad: 'Ziffernblock {key}', lang_unknown: 'Unbekannt',
    },
    fr: { meta_locale: 'fr', lang_unknown: 'Inconnue' },
  },
};

const options = (lang) => ({ lang, overrides: { '/i18n-data.js': catalogueScript(CATALOGUE) } });

test('shortcuts are written with the key names of the interface language', async () => {
  await withPage('/test/modules.html', options('de'), async ({ page }) => {
    await page.waitForFunction(() => globalThis.shared);
    const written = await page.evaluate(() => {
      const { formatShortcut, formatKeyCode, modifierList, DEFAULT_SHORTCUTS } = globalThis.shared.shortcuts;
      return [formatShortcut(DEFAULT_SHORTCUTS.toggle), formatShortcut({ shift: true, code: 'Numpad5' }),
        formatKeyCode('KeyQ'), modifierList()];
    });
    assert.deepEqual(written, ['Strg+Leertaste', 'Umschalt+Ziffernblock 5', 'Q', 'Strg, Alt, Umschalt oder Meta']);
  });
});

test('the dictation languages are named and sorted in the interface language, English first', async () => {
  await withPage('/test/modules.html', options('fr'), async ({ page }) => {
    await page.waitForFunction(() => globalThis.shared);
    const names = await page.evaluate(() => {
      const { STYLE_LANGUAGES, styleLangName, UNKNOWN_LANG_LABEL } = globalThis.shared.languages;
      return {
        first: STYLE_LANGUAGES.slice(0, 4).map((language) => language.name),
        count: STYLE_LANGUAGES.length,
        sorted: STYLE_LANGUAGES.slice(1).map((language) => language.name),
        german: styleLangName('de'),
        unknown: [UNKNOWN_LANG_LABEL, styleLangName('unknown')],
      };
    });
    assert.deepEqual(names.first, ['Anglais', 'Afrikaans', 'Allemand', 'Arabe']);
    assert.equal(names.count, 52);
    assert.deepEqual(names.sorted, [...names.sorted].sort(new Intl.Collator('fr').compare));
    assert.equal(names.german, 'Allemand');
    assert.deepEqual(names.unknown, ['Inconnue', 'Inconnue']);
  });
});
