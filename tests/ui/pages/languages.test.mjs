// The settings window in every interface language of the program's catalogue: its texts come
// from that language (a variant's from its parent where the variant says nothing), the page
// takes the language's locale, and no menu entry's words are cut.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import { withPage } from '../harness/pages.mjs';
import { revealed, settingsBridge } from '../harness/settings-answers.mjs';

const script = fs.readFileSync(path.join(process.env.QB_PAGE_ANSWERS, 'files/i18n-data.js'), 'utf8');
const { languages, catalogs } = JSON.parse(script.slice(script.indexOf('{'), script.lastIndexOf('}') + 1));

const chainOf = (code) => {
  const { variantOf } = languages.find((language) => language.code === code);
  return [code, ...(variantOf ? [variantOf] : []), 'en'];
};
const textIn = (code, key) => chainOf(code).map((link) => catalogs[link][key.replace(/\./g, '_')]).find(Boolean);

// The program's choice of language comes from the address, so one browser serves them all.
const languageFromAddress = () => {
  const chosen = new URLSearchParams(location.search).get('lang');
  if (chosen) globalThis.QRB_UI_LANG = chosen;
};

const view = (page) => page.evaluate(async () => {
  await document.fonts.ready;
  const labels = Array.from(document.querySelectorAll('#nav .nav-label, .side-foot .nav-label'));
  return {
    lang: document.documentElement.lang,
    kind: document.querySelector('.brand-name').textContent,
    labels: labels.map((label) => label.textContent),
    cut: labels.concat(document.getElementById('menu-title'))
      .filter((element) => element.scrollWidth > element.clientWidth + 1)
      .map((element) => element.textContent),
  };
});

test('the settings window speaks each interface language and fits its words in the menu', async () => {
  assert.equal(languages.length, 16);
  assert.deepEqual(Object.keys(catalogs), languages.map(({ code }) => code));
  const options = { bridge: settingsBridge(), init: [{ script: languageFromAddress }] };
  await withPage('/settings.html#general', options, async ({ page }) => {
    const keys = await page.evaluate(() => Array.from(
      document.querySelectorAll('#nav .nav-label, .side-foot .nav-label'), (label) => label.dataset.i18n));
    for (const { code } of languages) {
      await page.goto(`/settings.html?lang=${code}#general`);
      await revealed(page);
      assert.deepEqual(await view(page), {
        lang: textIn(code, 'meta.locale'),
        kind: textIn(code, 'settings.kind'),
        labels: keys.map((key) => textIn(code, key)),
        cut: [],
      }, code);
    }
  });
});
