// The page texts in Chromium: the language the program would pick, the lookup along the
// language chain, plural forms and number formats, and filling elements as text only.
import assert from 'node:assert/strict';
import test from 'node:test';

import { catalogueScript, withPage } from '../harness/pages.mjs';

const CATALOGUE = {
  languages: [
    { code: 'en' }, { code: 'de' }, { code: 'fr' }, { code: 'es' }, { code: 'es-419', variantOf: 'es' },
    { code: 'pt-BR' }, { code: 'pt-PT' }, { code: 'ru' },
  ],
  catalogs: {
    en: {
      meta_locale: 'en',
      desktop_title: 'Quorbell <b>settings</b>',
      desktop_hint: 'Press {keys} to start, {name}',
      common_close: 'Close',
      mic_unnamed: 'Microphone {n}',
      desktop_left__one: '{count} minute left',
      desktop_left__other: '{count} minutes left',
      desktop_plain: '{total} and {missing}',
    },
    de: {
      meta_locale: 'de',
      desktop_title: 'Quorbell-Einstellungen',
      desktop_hint: 'Drücke {keys}, {name}',
      common_close: 'Schließen',
      desktop_left__one: '{count} Minute übrig',
      desktop_left__other: '{count} Minuten übrig',
    },
    fr: { meta_locale: 'fr', common_close: 'Fermer' },
    es: { meta_locale: 'es', desktop_title: 'Ajustes', common_close: 'Cerrar' },
    'es-419': { common_close: 'Cerrar ventana' },
    'pt-BR': { meta_locale: 'pt-BR', common_close: 'Fechar (Brasil)' },
    'pt-PT': { meta_locale: 'pt-PT', common_close: 'Fechar (Portugal)' },
    ru: {
      meta_locale: 'ru',
      desktop_left__one: '{count} минута',
      desktop_left__few: '{count} минуты',
      desktop_left__many: '{count} минут',
      desktop_left__other: '{count} минуты',
    },
  },
};

// QRB_UI_LANG and the browser's languages come from the address, so one browser serves
// every case: ?lang=... sets the program's choice, ?nav=a,b the browser's languages.
const fromAddress = () => {
  const query = new URLSearchParams(location.search);
  if (query.has('lang')) globalThis.QRB_UI_LANG = query.get('lang');
  if (query.has('nav')) {
    const languages = query.get('nav').split(',');
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => languages });
    Object.defineProperty(Navigator.prototype, 'language', { get: () => languages[0] });
  }
};

const options = {
  overrides: { '/i18n-data.js': catalogueScript(CATALOGUE) },
  init: [{ script: fromAddress }],
};

const state = (page) => page.evaluate(() => ({
  lang: qrbI18n.lang,
  close: qrbI18n.t('common.close'),
  title: qrbI18n.t('desktop.title'),
}));

test('the language is picked as the program picks it, and texts follow the chain', async () => {
  await withPage('/test/texts.html', options, async ({ page }) => {
    const cases = [
      ['lang=es-419', { lang: 'es', close: 'Cerrar ventana', title: 'Ajustes' }],
      ['lang=es_MX.UTF-8', { lang: 'es', close: 'Cerrar ventana', title: 'Ajustes' }],
      ['lang=es-ES', { lang: 'es', close: 'Cerrar', title: 'Ajustes' }],
      ['lang=es', { lang: 'es', close: 'Cerrar', title: 'Ajustes' }],
      ['lang=pt_PT.UTF-8', { lang: 'pt-PT', close: 'Fechar (Portugal)', title: 'Quorbell <b>settings</b>' }],
      ['lang=pt-AO', { lang: 'pt-PT', close: 'Fechar (Portugal)', title: 'Quorbell <b>settings</b>' }],
      ['lang=pt', { lang: 'pt-BR', close: 'Fechar (Brasil)', title: 'Quorbell <b>settings</b>' }],
      ['lang=de-AT', { lang: 'de', close: 'Schließen', title: 'Quorbell-Einstellungen' }],
      ['lang=en-GB', { lang: 'en', close: 'Close', title: 'Quorbell <b>settings</b>' }],
      ['lang=zh-CN', { lang: 'en', close: 'Close', title: 'Quorbell <b>settings</b>' }],
      ['lang=C', { lang: 'en', close: 'Close', title: 'Quorbell <b>settings</b>' }],
      ['nav=C,fr-CA', { lang: 'fr', close: 'Fermer', title: 'Quorbell <b>settings</b>' }],
      ['nav=POSIX,xx,de-CH', { lang: 'de', close: 'Schließen', title: 'Quorbell-Einstellungen' }],
      ['lang=&nav=es-AR', { lang: 'es', close: 'Cerrar ventana', title: 'Ajustes' }],
    ];
    for (const [query, expected] of cases) {
      await page.goto(`/test/texts.html?${query}`);
      assert.deepEqual(await state(page), expected, query);
    }
  });
});

test('plural forms follow the rules of the language and counts are formatted', async () => {
  await withPage('/test/texts.html?lang=ru', options, async (session) => {
    const { page } = session;
    const counts = [1, 3, 5, 21, 1.5];
    const russian = await page.evaluate((list) => list.map((count) => qrbI18n.t('desktop.left', { count })), counts);
    // Russian has no other texts: the chain ends in English, the plural rules are Russian.
    assert.deepEqual(russian, ['1 минута', '3 минуты', '5 минут', '21 минута', '1,5 минуты']);
    await page.goto('/test/texts.html?lang=de');
    const german = await page.evaluate(() => [
      qrbI18n.t('desktop.left', { count: 1 }), qrbI18n.t('desktop.left', { count: 1234 }),
      qrbI18n.t('mic.unnamed', { n: 1234 }), qrbI18n.t('desktop.plain', { total: 1234 }),
    ]);
    assert.deepEqual(german, ['1 Minute übrig', '1.234 Minuten übrig', 'Microphone 1234', '1234 and {missing}']);
    await page.goto('/test/texts.html?lang=en');
    const english = await page.evaluate(() => [
      qrbI18n.t('desktop.left', { count: 1234 }), qrbI18n.t('desktop.left', { count: '1' }),
      qrbI18n.t('no.such.key'),
    ]);
    assert.deepEqual(english, ['1,234 minutes left', '', '']);
    session.expectConsoleErrors([
      'Quorbell interface text: no string for "desktop.left"',
      'Quorbell interface text: no string for "no.such.key"',
    ]);
  });
});

test('apply fills the page as text, keeps slots, sets attributes and the page language', async () => {
  await withPage('/test/texts.html?lang=de', options, async ({ page }) => {
    const filled = await page.evaluate(() => {
      const kbd = document.querySelector('#hint kbd');
      qrbI18n.apply();
      const hint = document.getElementById('hint');
      return {
        lang: document.documentElement.lang,
        title: document.getElementById('title').innerHTML,
        hint: hint.textContent,
        slotKept: hint.querySelector('kbd') === kbd,
        hintNodes: Array.from(hint.childNodes, (node) => node.nodeName),
        closeTitle: document.getElementById('close').title,
        closeLabel: document.getElementById('close').getAttribute('aria-label'),
        frozen: Object.isFrozen(qrbI18n),
      };
    });
    assert.deepEqual(filled, {
      lang: 'de',
      title: 'Quorbell-Einstellungen',
      hint: 'Drücke Ctrl+Space, {name}',
      slotKept: true,
      hintNodes: ['#text', 'KBD', '#text', '#text'],
      closeTitle: 'Schließen',
      closeLabel: 'Quorbell-Einstellungen',
      frozen: true,
    });
    await page.goto('/test/texts.html?lang=en');
    const markup = await page.evaluate(() => {
      qrbI18n.apply();
      const title = document.getElementById('title');
      return { children: title.children.length, text: title.textContent };
    });
    assert.deepEqual(markup, { children: 0, text: 'Quorbell <b>settings</b>' });
  });
});

test('fill puts nodes and text values at their placeholders', async () => {
  await withPage('/test/texts.html?lang=en', options, async ({ page }) => {
    const result = await page.evaluate(() => {
      const element = document.createElement('p');
      const strong = document.createElement('strong');
      strong.textContent = 'Ctrl+Space';
      qrbI18n.fill(element, 'desktop.hint', { keys: strong, name: '<i>Ada</i>' });
      const plain = document.createElement('p');
      plain.append(document.createElement('b'));
      qrbI18n.fill(plain, 'desktop.hint', { name: 'Ada' });
      return {
        html: element.innerHTML,
        holdsNode: element.contains(strong),
        plain: plain.innerHTML,
      };
    });
    assert.deepEqual(result, {
      html: 'Press <strong>Ctrl+Space</strong> to start, &lt;i&gt;Ada&lt;/i&gt;',
      holdsNode: true,
      plain: 'Press {keys} to start, Ada',
    });
  });
});

test('apply on a part of the page leaves the page language alone', async () => {
  await withPage('/test/texts.html?lang=de', options, async ({ page }) => {
    const result = await page.evaluate(() => {
      qrbI18n.apply(document.getElementById('part'));
      return { lang: document.documentElement.lang, part: document.getElementById('in-part').textContent,
        title: document.getElementById('title').textContent };
    });
    assert.deepEqual(result, { lang: 'en', part: 'Schließen', title: 'stale' });
  });
});

test('without a catalogue script the page speaks English with empty texts', async () => {
  await withPage('/test/texts.html?lang=de', { overrides: { '/i18n-data.js': { contentType: 'text/javascript', body: '' } }, init: options.init },
    async (session) => {
      const result = await session.page.evaluate(() => ({ lang: qrbI18n.lang, close: qrbI18n.t('common.close') }));
      assert.deepEqual(result, { lang: 'en', close: '' });
      session.expectConsoleErrors(['Quorbell interface text: no string for "common.close"']);
    });
});
