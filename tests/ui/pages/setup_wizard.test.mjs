// The setup wizard in Chromium against the fake bridge, the whole way through on each kind
// of desktop the program reports: the steps it shows, its progress line and Back, and where
// its last screen shows the tray icon.
import assert from 'node:assert/strict';
import test from 'node:test';

import { withPage } from '../harness/pages.mjs';
import {
  WAVE, clickNext, footer, progress, setupBridge, stepState, waitState, waitStep, wizardStep,
} from '../harness/setup-answers.mjs';

// With QB_SCREENSHOTS set to a folder, the screens no real window of this session can show
// (KDE's shortcut step, the other desktops' last screens) are saved there as well.
const SCREENSHOTS = process.env.QB_SCREENSHOTS;
const screenshot = async (page, name) => {
  if (!SCREENSHOTS || !name) return;
  await page.evaluate(() => Promise.all(Array.from(document.images, (image) => image.decode().catch(() => {}))));
  await page.screenshot({ path: `${SCREENSHOTS}/setup-${name}.png` });
};


// The pixels of the ready step's picture that differ from the panel's own colour, from the
// left edge up to the first column of plain panel after them: the box of the first icon.
const firstIconBox = (page) => page.evaluate(async () => {
  const image = document.getElementById('ready-picture');
  await image.decode();
  const canvas = document.createElement('canvas');
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext('2d');
  context.drawImage(image, 0, 0);
  const { data, width, height } = context.getImageData(0, 0, canvas.width, canvas.height);
  const at = (x, y) => data.slice((y * width + x) * 4, (y * width + x) * 4 + 3);
  const panel = at(1, height - 2);
  const differs = (x, y) => at(x, y).some((value, i) => Math.abs(value - panel[i]) > 24);
  let left = -1;
  let right = -1;
  let top = height;
  let bottom = -1;
  for (let x = 0; x < width; x += 1) {
    let any = false;
    for (let y = 4; y < height - 4; y += 1) {
      if (!differs(x, y)) continue;
      any = true;
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
    if (any && left < 0) left = x;
    if (!any && left >= 0) {
      right = x - 1;
      break;
    }
  }
  const ring = document.getElementById('ready-ring').getBoundingClientRect();
  const shown = image.getBoundingClientRect();
  const scale = image.naturalWidth / shown.width;
  return {
    icon: { left, right, top, bottom },
    ring: {
      left: (ring.left - shown.left) * scale, right: (ring.right - shown.left) * scale,
      top: (ring.top - shown.top) * scale, bottom: (ring.bottom - shown.top) * scale,
    },
    shownHeight: shown.height,
  };
});

// How each step is passed on the way through.
const PASS = {
  shortcut: async (session) => {
    const { page } = session;
    assert.equal(await page.evaluate(() => document.querySelector('#step-shortcut h1').textContent), 'Allow Ctrl+Space in KDE');
    await clickNext(page, 'shortcut');
  },
  mic: async (session) => {
    const { page } = session;
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'mic_check_start'));
    await session.emit('mic-check', { mic: 'Desk mic', phase: 'speak' });
    await waitState(page, 'mic', 'speak');
    await session.emit('mic-wave', WAVE);
    await session.emit('mic-result', { kind: 'good', mic: 'Desk mic', title: '', text: '' });
    await waitState(page, 'mic', 'good');
    assert.equal(await page.evaluate(() => document.getElementById('mic-good-text').textContent), 'Desk mic hears you clearly.');
  },
  account: async (session) => {
    await session.page.click('#skip');
  },
  lang: async (session) => {
    const { page } = session;
    await page.click('#step-lang .qrb-langdd-btn');
    await page.click('#step-lang [data-value="fr"]');
    await page.waitForFunction(() => document.getElementById('lang-continue').classList.contains('cue'));
    await clickNext(page, 'lang');
  },
  practice: async (session) => {
    const { page } = session;
    await waitState(page, 'practice', 'click');
    await page.focus('#practice-box');
    await waitState(page, 'practice', 'press');
    await session.emit('look', 'recording');
    await waitState(page, 'practice', 'talk');
    await session.emit('look', 'sending');
    await waitState(page, 'practice', 'typing');
    await page.keyboard.insertText('Hello from the practice ');
    await waitState(page, 'practice', 'done');
    await session.emit('look', 'idle');
    assert.equal(await stepState(page, 'practice'), 'done');
    await clickNext(page, 'practice');
  },
};

const READY_GNOME = { picture: 'images/tray-gnome.png', ring: 'ring-gnome', caption: 'Quorbell\'s icon is in the top bar. Click it for the menu and settings.' };
const READY_TRAY = { caption: 'Quorbell\'s icon is in the system tray. Click it for the menu and settings.' };
const READY_KDE = { picture: 'images/tray-kde.png', ring: 'ring-kde', ...READY_TRAY };
const READY_CINNAMON = { picture: 'images/tray-cinnamon.png', ring: 'ring-cinnamon', ...READY_TRAY };
const NO_TRAY = 'Your desktop shows no tray icons, so you won\'t see Quorbell\'s icon. Install the AppIndicator extension:';

const ALL = ['Microphone', 'Account', 'Language', 'Practice', 'Ready'];

// name: what the program reports, the progress labels, what the last screen shows, and the
// screens saved with QB_SCREENSHOTS (step to file name).
const CASES = {
  'KDE on Wayland, shortcut not yet confirmed': [{ desktop: 'kde', session: 'wayland', gnome_shortcut: false },
    ['Shortcut', ...ALL], { tray: READY_KDE }, { shortcut: 'shortcut' }],
  'KDE on Wayland with its own shortcut set': [{ desktop: 'kde', session: 'wayland', kde_shortcut: true, gnome_shortcut: false },
    ALL, { tray: READY_KDE }],
  'KDE on X11': [{ desktop: 'kde', session: 'x11', gnome_shortcut: false }, ALL, { tray: READY_KDE }],
  'GNOME with the top bar': [{ desktop: 'gnome', top_bar: true }, ALL, { tray: READY_GNOME }, { ready: 'ready-gnome' }],
  'GNOME with its panel moved': [{ desktop: 'gnome', top_bar: false }, ALL, { tray: READY_KDE }],
  'Cinnamon on X11': [{ desktop: 'cinnamon', session: 'x11', gnome_shortcut: false }, ALL, { tray: READY_CINNAMON },
    { ready: 'ready-cinnamon' }],
  'another desktop, language already set': [{ desktop: 'other', session: 'x11', language: 'de' },
    ['Microphone', 'Account', 'Practice', 'Ready'], { tray: READY_KDE }],
  'GNOME on Fedora without a tray': [{ desktop: 'gnome', tray: false, distro: 'fedora' }, ALL,
    { warning: NO_TRAY, install: 'sudo dnf install gnome-shell-extension-appindicator' }, { ready: 'ready-no-tray' }],
  'GNOME without a tray, the extension waiting for the next login': [{ desktop: 'gnome', tray: false, tray_pending: true }, ALL,
    { warning: 'The tray extension is installed. Quorbell\'s icon shows after you log in again.', install: null }],
  'GNOME without a tray on an unknown system': [{ desktop: 'gnome', tray: false, distro: '' }, ALL,
    { warning: NO_TRAY, install: 'Add the AppIndicator extension to GNOME Shell, then log in again.' }],
};

const readyView = (page) => page.evaluate(() => {
  const visible = (id) => {
    const element = document.getElementById(id);
    return !element.hidden && getComputedStyle(element).display !== 'none';
  };
  return {
    picture: visible('ready-shot') ? document.getElementById('ready-picture').getAttribute('src') : null,
    ring: visible('ready-shot') ? document.getElementById('ready-ring').className.replace('ring ', '') : null,
    caption: visible('ready-caption') ? document.getElementById('ready-caption').textContent : null,
    alt: document.getElementById('ready-picture').alt,
    warning: visible('ready-no-tray') ? document.getElementById('ready-no-tray').textContent : null,
    install: visible('ready-install') ? document.getElementById('ready-install').textContent : null,
  };
});

for (const [name, [info, labels, ready, shots = {}]] of Object.entries(CASES)) {
  test(`the whole way through: ${name}`, async () => {
    await withPage('/setup.html', { bridge: setupBridge(info), reducedMotion: true }, async (session) => {
      const { page } = session;
      const steps = labels.map((label) => ({
        Shortcut: 'shortcut', Microphone: 'mic', Account: 'account', Language: 'lang', Practice: 'practice', Ready: 'ready',
      })[label]);
      for (const [index, step] of steps.entries()) {
        await waitStep(page, step);
        assert.deepEqual(await progress(page), labels.map((label, i) => [label, i === index ? 'current' : i < index ? 'done' : '']));
        const { back } = await footer(page);
        assert.equal(back, index > 0, `Back on ${step}`);
        await screenshot(page, shots[step]);
        if (PASS[step]) await PASS[step](session);
      }
      assert.equal(await wizardStep(page), 'ready');
      const view = await readyView(page);
      if (ready.tray) {
        assert.deepEqual(view, { ...ready.tray, alt: ready.tray.caption, warning: null, install: null });
        const { icon, ring, shownHeight } = await firstIconBox(page);
        assert.equal(shownHeight, 56);
        for (const side of ['left', 'top']) assert.ok(ring[side] <= icon[side], `${side}: ring ${ring[side]}, icon ${icon[side]}`);
        for (const side of ['right', 'bottom']) assert.ok(ring[side] >= icon[side], `${side}: ring ${ring[side]}, icon ${icon[side]}`);
        const off = (low, high, ringLow, ringHigh) => Math.abs((low + high) / 2 - (ringLow + ringHigh) / 2) / (ringHigh - ringLow);
        assert.ok(off(icon.left, icon.right, ring.left, ring.right) < 0.15, 'the icon sits in the middle of the ring');
        assert.ok(off(icon.top, icon.bottom, ring.top, ring.bottom) < 0.15, 'the icon sits in the middle of the ring');
      } else {
        assert.deepEqual(view, { picture: null, ring: null, caption: null, alt: view.alt, warning: ready.warning, install: ready.install });
      }
      assert.equal((await footer(page)).skip, 'Go to settings');
      await page.click('#ready-finish');
      await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'setup_finish'));
      assert.deepEqual(await session.invocations('setup_finish'), [{ then: 'close' }]);
      assert.deepEqual(await session.invocations('window_mode'), [{ mode: 'setup' }]);
    });
  });
}
