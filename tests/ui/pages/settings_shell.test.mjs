// The settings window's shell: the start, routing by fragment, the menu, the events it
// follows and the setup layer over it, answered as the program answers.
import assert from 'node:assert/strict';
import test from 'node:test';

import { withPage } from '../harness/pages.mjs';
import { APP_INFO, revealed, settingsBridge } from '../harness/settings-answers.mjs';

const BRIDGE = settingsBridge();

const shown = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.content > .page'))
  .filter((section) => !section.hidden).map((section) => section.id));
const activeLinks = (page) => page.evaluate(() => Array.from(document.querySelectorAll('a[data-page]'))
  .filter((link) => link.classList.contains('is-active') && link.getAttribute('aria-current') === 'page')
  .map((link) => link.dataset.page));
const waitShown = (page, name) => page.waitForFunction(
  (id) => !document.getElementById(id).hidden, `page-${name}`);
const commands = async (session) => (await session.record()).messages
  .filter((message) => message.kind === 'invoke').map((message) => [message.command, message.args]);

test('the start sets the window mode, shows the version, draws the settings and reveals the page', async () => {
  await withPage('/settings.html', { bridge: BRIDGE }, async (session) => {
    const { page } = session;
    await revealed(page);
    assert.deepEqual(await commands(session), [
      ['window_mode', { mode: 'settings' }], ['app_info', {}], ['settings_get', {}], ['startup_state', {}],
      ['account_load', {}],
    ]);
    assert.deepEqual(await shown(page), ['page-account']);
    assert.deepEqual(await activeLinks(page), ['account']);
    const texts = await page.evaluate(() => ({
      title: document.title,
      version: document.getElementById('version').textContent,
      menu: Array.from(document.querySelectorAll('.nav-item .nav-label')).map((label) => label.textContent),
      headings: Array.from(document.querySelectorAll('.page-title')).map((heading) => heading.textContent),
    }));
    assert.deepEqual(texts, {
      title: 'Quorbell Settings',
      version: 'Version 1.4.0',
      menu: ['Account', 'How to dictate', 'Language', 'Microphone', 'Shortcuts', 'General', 'Startup'],
      headings: ['Account', 'How to dictate', 'Language', 'Microphone', 'Shortcuts', 'General', 'Startup', 'Feedback'],
    });
    const listened = (await session.record()).listeners.map((listener) => listener.event).sort();
    assert.deepEqual(listened, [
      'mic-problem', 'micfind-mics', 'micfind-result', 'micfind-wave', 'navigate', 'quota-changed', 'settings-changed',
    ]);
  });
});

test('texts from the program are set as text, never as markup', async () => {
  const bridge = { ...BRIDGE, app_info: { value: { ...APP_INFO, version: '<img src=x id=injected>2.0' } } };
  await withPage('/settings.html', { bridge }, async ({ page }) => {
    await revealed(page);
    const version = await page.evaluate(() => ({
      text: document.getElementById('version').textContent,
      injected: document.getElementById('injected') !== null,
    }));
    assert.deepEqual(version, { text: 'Version <img src=x id=injected>2.0', injected: false });
  });
});

test('a failing window mode is ignored; a failing app_info stops the start and the frame reveals the page', async () => {
  await withPage('/settings.html#general', { bridge: { ...BRIDGE, window_mode: { error: 'no window' } } }, async (session) => {
    await revealed(session.page);
    assert.deepEqual(await shown(session.page), ['page-general']);
  });
  const bridge = { ...BRIDGE, app_info: { error: 'broken' } };
  await withPage('/settings.html#general', { bridge, clock: true }, async (session) => {
    const { page } = session;
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('page-hidden')), true);
    await page.clock.runFor(600);
    await revealed(page);
    assert.deepEqual((await commands(session)).map(([command]) => command), ['window_mode', 'app_info']);
    assert.deepEqual(await shown(page), []);
  });
});

test('the fragment chooses the page; old and unknown names have their pages', async () => {
  const cases = [
    ['', 'account'], ['shortcuts', 'shortcuts'], ['how-to', 'how-to'], ['sounds', 'general'], ['typing', 'general'],
    ['microphone-check', 'microphone'], ['dictation', 'account'], ['nonsense', 'account'], ['feedback', 'feedback'],
  ];
  await withPage('/settings.html', { bridge: BRIDGE }, async ({ page }) => {
    await revealed(page);
    for (const [fragment, expected] of cases) {
      await page.evaluate((name) => { location.hash = name; }, fragment);
      await waitShown(page, expected);
      assert.deepEqual(await shown(page), [`page-${expected}`], fragment);
      assert.deepEqual(await activeLinks(page), [expected], fragment);
    }
  });
});

test('menu entries route through the fragment; Help asks the program and does not navigate', async () => {
  await withPage('/settings.html', { bridge: BRIDGE }, async (session) => {
    const { page } = session;
    await revealed(page);
    await page.click('a[data-page="startup"]');
    await waitShown(page, 'startup');
    assert.equal(await page.evaluate(() => location.hash), '#startup');
    await page.click('.nav-foot[data-page="feedback"]');
    await waitShown(page, 'feedback');
    assert.deepEqual(await activeLinks(page), ['feedback']);
    await page.click('#help-link');
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'open_help'));
    assert.equal(await page.evaluate(() => location.href), 'https://app.quorbell.test/settings.html#feedback');
  });
});

test('in a narrow window the menu folds behind its button, and choosing a page folds it again', async () => {
  await withPage('/settings.html', { bridge: BRIDGE, viewport: { width: 600, height: 660 } }, async ({ page }) => {
    await revealed(page);
    const menu = () => page.evaluate(() => ({
      open: document.getElementById('sidebar').classList.contains('is-open'),
      expanded: document.getElementById('menu-button').getAttribute('aria-expanded'),
      visible: getComputedStyle(document.getElementById('nav')).display !== 'none',
    }));
    assert.deepEqual(await menu(), { open: false, expanded: 'false', visible: false });
    await page.click('#menu-button');
    assert.deepEqual(await menu(), { open: true, expanded: 'true', visible: true });
    await page.click('a[data-page="language"]');
    await waitShown(page, 'language');
    assert.deepEqual(await menu(), { open: false, expanded: 'false', visible: false });
  });
});

test('the whole menu fits the window, and long words widen it to at most 236 px', async () => {
  await withPage('/settings.html', { bridge: BRIDGE }, async ({ page }) => {
    await revealed(page);
    const fit = await page.evaluate(() => {
      const sidebar = document.getElementById('sidebar');
      return { scrolls: sidebar.scrollHeight > sidebar.clientHeight, width: sidebar.getBoundingClientRect().width };
    });
    assert.deepEqual(fit, { scrolls: false, width: 200 });
  });
  const longWords = {
    init: [{
      script: () => {
        // Before the page's scripts run, so the words are in place when the menu is fitted.
        document.addEventListener('readystatechange', () => {
          if (document.readyState !== 'interactive') return;
          document.querySelector('[data-i18n="settings.nav.howTo"]').dataset.i18n = 'desktop.betaTitle';
        });
      },
    }],
  };
  await withPage('/settings.html', { bridge: BRIDGE, ...longWords }, async ({ page }) => {
    await revealed(page);
    const width = await page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().width);
    assert.equal(width, 236);
  });
});

test('"navigate" shows the page, and reloads the one already shown', async () => {
  await withPage('/settings.html#language', { bridge: BRIDGE }, async (session) => {
    const { page } = session;
    await revealed(page);
    await session.emit('navigate', 'microphone-check');
    await waitShown(page, 'microphone');
    assert.equal(await page.evaluate(() => location.hash), '#microphone-check');
    await page.evaluate(() => {
      window.scrollTo(0, 0);
      document.getElementById('page-microphone').hidden = true;
    });
    await session.emit('navigate', 'microphone-check');
    await waitShown(page, 'microphone');
    await session.emit('navigate', 'dictation');
    await waitShown(page, 'account');
  });
});

test('"settings-changed" loads the settings again', async () => {
  await withPage('/settings.html', { bridge: BRIDGE }, async (session) => {
    await revealed(session.page);
    await session.emit('settings-changed', null);
    await session.page.waitForFunction(() => window.__qrbFake.record.messages
      .filter((message) => message.command === 'settings_get').length === 2);
  });
});

const layers = (page) => page.evaluate(() => Array.from(document.querySelectorAll('iframe.setup-layer')).map((frame) => ({
  src: frame.getAttribute('src'), fading: frame.classList.contains('fading'), title: frame.title,
})));
const rootClasses = (page) => page.evaluate(() => ['page-hidden', 'setup-open']
  .filter((name) => document.documentElement.classList.contains(name)));

test('opening on "setup" puts the layer up at once and leaves "account" in the address', async () => {
  await withPage('/settings.html#setup', { bridge: BRIDGE }, async (session) => {
    const { page } = session;
    await page.waitForFunction(() => document.querySelector('iframe.setup-layer:not(.fading)'));
    assert.deepEqual(await layers(page), [{ src: 'setup.html', fading: false, title: 'Quorbell setup' }]);
    assert.equal(await page.evaluate(() => location.hash), '#account');
    assert.deepEqual(await rootClasses(page), ['page-hidden', 'setup-open']);
    const hidden = await page.evaluate(() => getComputedStyle(document.querySelector('.shell')).visibility);
    assert.equal(hidden, 'hidden');
  });
  await withPage('/settings.html#setup-allow', { bridge: BRIDGE }, async ({ page }) => {
    await page.waitForFunction(() => document.querySelector('iframe.setup-layer:not(.fading)'));
    assert.deepEqual((await layers(page)).map((layer) => layer.src), ['setup.html#allow']);
  });
});

test('Run setup and "navigate" "setup" open one layer; a page name closes it with fresh settings', async () => {
  await withPage('/settings.html#general', { bridge: BRIDGE, reducedMotion: true }, async (session) => {
    const { page } = session;
    await revealed(page);
    await page.click('#run-setup');
    await page.waitForFunction(() => document.documentElement.classList.contains('setup-open'));
    assert.equal(await page.evaluate(() => location.hash), '#general');
    await session.emit('navigate', 'setup');
    await session.emit('navigate', 'allow');
    assert.deepEqual((await layers(page)).map((layer) => layer.src), ['setup.html']);
    const layerFrame = page.frames().find((frame) => frame.url().endsWith('/setup.html'));
    await layerFrame.evaluate(() => globalThis.qrbBridge.listen('navigate', () => {}));

    await session.emit('navigate', 'startup');
    await revealed(page);
    await page.waitForFunction(() => !document.querySelector('iframe.setup-layer'));
    assert.deepEqual(await rootClasses(page), []);
    assert.equal(await page.evaluate(() => location.hash), '#startup');
    assert.deepEqual(await shown(page), ['page-startup']);
    const record = await session.record();
    assert.equal(record.messages.filter((message) => message.command === 'settings_get').length, 2);
    // The settings page's own listener stays; every one the layer took is dropped.
    const [own, ...layer] = record.listeners.filter((listener) => listener.event === 'navigate')
      .map((listener) => listener.active);
    assert.equal(own, true);
    assert.ok(layer.length >= 2 && layer.every((active) => !active), `the layer's listeners: ${layer}`);
  });
});

test('while the layer fades out neither page is drawn over the other', async () => {
  await withPage('/settings.html', { bridge: BRIDGE, clock: true }, async (session) => {
    const { page } = session;
    await page.clock.runFor(100);
    assert.deepEqual(await rootClasses(page), []);
    await session.emit('navigate', 'setup');
    assert.deepEqual(await rootClasses(page), ['page-hidden']);
    const layerFrame = await (await page.waitForSelector('iframe.setup-layer', { state: 'attached' })).contentFrame();
    await layerFrame.waitForLoadState('load');
    await page.clock.runFor(300);
    assert.deepEqual(await layers(page), [{ src: 'setup.html', fading: false, title: 'Quorbell setup' }]);
    assert.deepEqual(await rootClasses(page), ['page-hidden', 'setup-open']);
    await session.emit('navigate', 'bogus');
    await page.clock.runFor(10);
    assert.deepEqual(await rootClasses(page), ['page-hidden']);
    assert.deepEqual((await layers(page)).map((layer) => layer.fading), [true]);
    assert.equal(await page.evaluate(() => location.hash), '#account');
    await page.clock.runFor(300);
    assert.deepEqual(await layers(page), []);
    assert.deepEqual(await rootClasses(page), []);
  });
});
