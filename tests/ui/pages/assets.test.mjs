// The page files as the program serves them: every script and style sheet a file of its own
// under the page policy, the fonts chosen by the letters on the page, the product mark.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import { PAGE_POLICY, withPage } from '../harness/pages.mjs';

const answers = JSON.parse(fs.readFileSync(path.join(process.env.QB_PAGE_ANSWERS, 'answers.json'), 'utf8'));

const FILES = {
  '/i18n-data.js': 'text/javascript',
  '/i18n.js': 'text/javascript',
  '/frame.js': 'text/javascript',
  '/frame.css': 'text/css',
  '/mic-search.js': 'text/javascript',
  '/shared/shortcuts.js': 'text/javascript',
  '/shared/style-languages.js': 'text/javascript',
  '/shared/dictation-lang-dropdown.js': 'text/javascript',
  '/shared/identicon.js': 'text/javascript',
  '/shared/wave-trace.js': 'text/javascript',
  '/shared/mic-picker.js': 'text/javascript',
  '/shared/mic-finder.js': 'text/javascript',
  '/shared/options.css': 'text/css',
  '/shared/setup.css': 'text/css',
  '/shared/signin.css': 'text/css',
  '/shared/qb-button.css': 'text/css',
  '/shared/dictation-lang-dropdown.css': 'text/css',
  '/fonts/inter-latin-wght-normal.woff2': 'application/font-woff',
  '/fonts/inter-latin-ext-wght-normal.woff2': 'application/font-woff',
  '/fonts/inter-greek-wght-normal.woff2': 'application/font-woff',
  '/fonts/inter-cyrillic-wght-normal.woff2': 'application/font-woff',
  '/fonts/Inter-LICENSE.txt': 'text/plain',
  '/shared/quorbell-128.png': 'image/png',
  '/setup-app.css': 'text/css',
  '/images/kde-shortcut.png': 'image/png',
  '/images/tray-gnome.png': 'image/png',
  '/images/tray-kde.png': 'image/png',
  '/images/tray-cinnamon.png': 'image/png',
};

test('the page files are served at their paths, and every script may run in a page', () => {
  for (const [file, type] of Object.entries(FILES)) {
    assert.deepEqual(answers[file], { status: 200, type, policy: null }, file);
  }
  const scripts = Object.keys(answers).filter((file) => file.endsWith('.js'));
  const sources = PAGE_POLICY.split('; ').find((directive) => directive.startsWith('script-src ')).split(' ');
  assert.equal(sources.filter((source) => source.startsWith("'sha256-")).length, scripts.length);
  const licence = fs.readFileSync(path.join(process.env.QB_PAGE_ANSWERS, 'files/fonts/Inter-LICENSE.txt'), 'utf8');
  assert.match(licence, /SIL Open Font License, Version 1\.1/);
});

test('the program\'s page runs under its policy with its texts and frame', async () => {
  await withPage('/settings.html#microphone', {}, async (session) => {
    const { page } = session;
    await page.waitForFunction(() => !document.documentElement.classList.contains('page-hidden'));
    const state = await page.evaluate(() => ({
      kind: document.querySelector('.brand-name').textContent,
      close: document.getElementById('win-close').title,
      lang: document.documentElement.lang,
    }));
    assert.deepEqual(state, { kind: 'Settings', close: 'Close', lang: 'en' });
  });
});

test('the letters on the page choose the font file, and the product mark is shown', async () => {
  const cases = [
    ['Ωμέγα και άλφα', '/fonts/inter-greek-wght-normal.woff2'],
    ['Привет, мир', '/fonts/inter-cyrillic-wght-normal.woff2'],
    ['Łódź, Dvořák', '/fonts/inter-latin-ext-wght-normal.woff2'],
  ];
  for (const [text, file] of cases) {
    await withPage('/test/fonts.html', {}, async ({ page }) => {
      const requested = [];
      page.on('request', (request) => requested.push(new URL(request.url()).pathname));
      await page.evaluate((letters) => { document.getElementById('text').textContent = letters; }, text);
      await page.evaluate(() => document.fonts.ready);
      await page.waitForFunction((letters) => document.fonts.check('14px "Quorbell Inter"', letters), text);
      assert.ok(requested.includes(file), `${text}: ${requested}`);
      const family = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
      assert.match(family, /^"Quorbell Inter"/);
    });
  }
  await withPage('/test/fonts.html', {}, async ({ page }) => {
    await page.evaluate(() => { document.getElementById('text').textContent = '中文 text'; });
    await page.evaluate(() => document.fonts.ready);
    const loaded = await page.evaluate(() => Array.from(document.fonts).filter((face) => face.status === 'loaded').length);
    assert.equal(loaded, 1, 'only the latin file for Chinese text with Latin letters');
    const mark = await page.evaluate(async () => {
      const image = document.getElementById('mark');
      await image.decode();
      return [image.naturalWidth, image.naturalHeight];
    });
    assert.deepEqual(mark, [128, 128]);
  });
});

test('the setup pictures have the sizes its rings are placed by', () => {
  const sizes = {
    'kde-shortcut.png': [506, 230], 'tray-gnome.png': [558, 112], 'tray-kde.png': [576, 112], 'tray-cinnamon.png': [287, 112],
  };
  for (const [name, size] of Object.entries(sizes)) {
    const png = fs.readFileSync(path.join(process.env.QB_PAGE_ANSWERS, 'files/images', name));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], size, name);
  }
});
