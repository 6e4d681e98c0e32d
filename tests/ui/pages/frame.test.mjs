// The page frame in Chromium: reveal and its fallback, leaving, the close button, the window
// drag with its threshold and the elements that never drag, and the setup layer's bridge.
import assert from 'node:assert/strict';
import test from 'node:test';

import { withPage } from '../harness/pages.mjs';

const CLOSE_PATH = 'm256-200-56-56 224-224-224-224 56-56 224 224 224-224 56 56-224 224 224 224-56 56-224-224-224 224Z';

const classes = (page) => page.evaluate(() => Array.from(document.documentElement.classList).sort());
const dragRequests = async (session) => (await session.record()).messages.filter((m) => m.kind === 'start-dragging').length;

// Presses the button on the middle of the element, moves by (dx, dy) and releases.
const drag = async (page, selector, dx, dy, button = 'left') => {
  const box = await page.locator(selector).boundingBox();
  const x = box.x + Math.min(10, box.width / 2);
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down({ button });
  await page.mouse.move(x + dx, y + dy);
  await page.mouse.up({ button });
};

test('the frame is added once, the page is hidden until revealed, and the fallback shows it', async () => {
  await withPage('/test/frame.html', { clock: true }, async (session) => {
    const { page } = session;
    assert.deepEqual(await classes(page), ['page-hidden', 'rounded']);
    const frame = await page.evaluate(() => {
      const close = document.getElementById('win-close');
      return {
        strips: document.querySelectorAll('.win-drag').length,
        closes: document.querySelectorAll('#win-close').length,
        last: Array.from(document.body.children).slice(-2).map((element) => element.className),
        type: close.type,
        title: close.title,
        label: close.getAttribute('aria-label'),
        glyph: close.querySelector('svg').getAttribute('aria-hidden'),
        path: close.querySelector('path').getAttribute('d'),
        opacity: getComputedStyle(document.querySelector('.shell')).opacity,
      };
    });
    assert.deepEqual(frame, {
      strips: 1, closes: 1, last: ['win-drag', 'win-close'], type: 'button', title: 'Close', label: 'Close',
      glyph: 'true', path: CLOSE_PATH, opacity: '0',
    });
    await page.clock.runFor(1400);
    assert.deepEqual(await classes(page), ['page-hidden', 'rounded']);
    await page.clock.runFor(200);
    assert.deepEqual(await classes(page), ['rounded']);
  });
});

test('a page that reveals itself twice fades in once, and the setup layer holds it hidden', async () => {
  await withPage('/test/frame.html#reveal', { clock: true }, async ({ page }) => {
    await page.clock.runFor(100);
    assert.deepEqual(await classes(page), ['rounded']);
  });
  await withPage('/test/frame.html', { clock: true }, async ({ page }) => {
    await page.evaluate(() => {
      document.documentElement.classList.add('setup-open');
      qrbReveal();
    });
    await page.clock.runFor(2000);
    assert.deepEqual(await classes(page), ['page-hidden', 'rounded', 'setup-open']);
  });
});

test('a document that already has the close button gets no second frame', async () => {
  await withPage('/test/own-close.html', {}, async ({ page }) => {
    const counts = await page.evaluate(() => [
      document.querySelectorAll('#win-close').length, document.querySelectorAll('.win-drag').length,
    ]);
    assert.deepEqual(counts, [1, 0]);
  });
});

test('the close button closes the window through the bridge, and does nothing without one', async () => {
  await withPage('/test/frame.html#reveal', {}, async (session) => {
    await session.page.click('#win-close');
    const { messages } = await session.record();
    assert.deepEqual(messages, [{ kind: 'close' }]);
  });
  await withPage('/test/frame.html#reveal', { bridge: null }, async ({ page }) => {
    await page.click('#win-close');
    assert.equal(await page.evaluate(() => globalThis.qrbBridge), null);
  });
});

test('a drag moves the window once the pointer has travelled 4 px', async () => {
  await withPage('/test/frame.html#reveal', {}, async (session) => {
    const { page } = session;
    await drag(page, '#text', 2, 1);
    assert.equal(await dragRequests(session), 0, 'a 3 px move is a click');
    await drag(page, '#text', 3, 1);
    assert.equal(await dragRequests(session), 1);
    await drag(page, '#text', 0, -4);
    assert.equal(await dragRequests(session), 2);
    await drag(page, '#not-focusable', 10, 10);
    assert.equal(await dragRequests(session), 3, 'tab index -1 drags');
    // A move after the release starts nothing.
    await page.mouse.move(300, 300);
    assert.equal(await dragRequests(session), 3);
  });
});

test('controls and anything showing the hand never move the window', async () => {
  await withPage('/test/frame.html#reveal', {}, async (session) => {
    const { page } = session;
    await page.evaluate(() => window.addEventListener('click', (event) => event.preventDefault()));
    for (const selector of ['#button', '#link', '#label', '#field', '#switch', '#in-switch', '#focusable', '#hand',
      '#no-drag', '#pre', '#win-close']) {
      await drag(page, selector, 20, 20);
      assert.equal(await dragRequests(session), 0, selector);
    }
    await drag(page, '#text', 20, 20, 'middle');
    await drag(page, '#text', 20, 20, 'right');
    assert.equal(await dragRequests(session), 0, 'other buttons');
  });
});

test('leaving fades out, then loads the other page or reloads with the new fragment', async () => {
  await withPage('/test/frame.html#reveal', { clock: true }, async ({ page }) => {
    await page.clock.runFor(100);
    await page.evaluate(() => {
      globalThis.marker = 'still this document';
      qrbLeave('frame.html#again');
    });
    assert.ok((await classes(page)).includes('page-hidden'));
    await page.clock.runFor(150);
    assert.equal(await page.evaluate(() => globalThis.marker), 'still this document');
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(60);
    await reloaded;
    assert.deepEqual(await page.evaluate(() => [location.pathname, location.hash, globalThis.marker]),
      ['/test/frame.html', '#again', undefined]);

    const loaded = page.waitForURL('**/test/other.html#x');
    await page.evaluate(() => qrbLeave('other.html#x'));
    await page.clock.runFor(250);
    await loaded;
    assert.equal(await page.locator('#other').textContent(), 'The other page');
  });
});

test('under reduced motion leaving does not wait for the fade', async () => {
  await withPage('/test/frame.html#reveal', { clock: true, reducedMotion: true }, async ({ page }) => {
    const loaded = page.waitForURL('**/test/other.html');
    await page.evaluate(() => qrbLeave('other.html'));
    await page.clock.runFor(1);
    await loaded;
  });
});

test('a plain click on a link to the other page leaves through the fade; other links are left alone', async () => {
  await withPage('/test/frame.html#reveal', { clock: true }, async ({ page }) => {
    await page.clock.runFor(100);
    // Records what the frame did with each click, and keeps the browser from following.
    await page.evaluate(() => {
      globalThis.clicks = [];
      window.addEventListener('click', (event) => {
        globalThis.clicks.push([event.target.id, event.defaultPrevented]);
        event.preventDefault();
      });
    });
    for (const id of ['to-other-target', 'to-foreign', 'to-self', 'link']) await page.click(`#${id}`);
    await page.click('#to-other', { modifiers: ['Shift'] });
    assert.deepEqual(await page.evaluate(() => globalThis.clicks), [
      ['to-other-target', false], ['to-foreign', false], ['to-self', false], ['link', false], ['to-other', false],
    ]);
    assert.ok(!(await classes(page)).includes('page-hidden'));
    await page.click('#to-other');
    assert.deepEqual(await page.evaluate(() => globalThis.clicks.at(-1)), ['to-other', true]);
    assert.ok((await classes(page)).includes('page-hidden'));
    const loaded = page.waitForURL('**/test/other.html#x');
    await page.clock.runFor(250);
    await loaded;
  });
});

test('the setup layer listens through the page under it and lets go when it goes', async () => {
  await withPage('/test/layer.html', { bridge: { app_info: { value: { version: '1.0' } } } }, async (session) => {
    const { page } = session;
    const layer = page.frameLocator('#layer');
    await layer.locator('.wiz').waitFor();
    const inner = page.frame({ url: /layer-inner/ });
    await inner.waitForFunction(() => document.readyState === 'complete');
    await page.waitForFunction(() => window.__qrbFake.record.listeners.length === 3);
    await session.emit('look', 'recording');
    await session.emit('navigate', 'account');
    assert.deepEqual(await page.evaluate(() => globalThis.heard),
      ['page recording', 'layer recording', 'layer navigate account']);
    // The layer's command went through the page's bridge; the layer's own bridge saw nothing.
    assert.deepEqual(await session.invocations('app_info'), [{ from: 'layer' }]);
    assert.deepEqual((await session.record(inner)).messages, []);
    assert.equal(await page.evaluate(() => typeof window.__qrbUnlistenAll), 'undefined');

    // A listen still on its way when the layer lets go is dropped once it arrives.
    await inner.evaluate(() => {
      globalThis.qrbBridge.listen('look', (state) => window.parent.heard.push(`late ${state}`));
      window.__qrbUnlistenAll();
    });
    await page.waitForFunction(() => window.__qrbFake.record.listeners.length === 4);
    await page.waitForFunction(() => window.__qrbFake.record.listeners.filter((entry) => entry.active).length === 1);
    await session.emit('look', 'idle');
    assert.deepEqual((await page.evaluate(() => globalThis.heard)).slice(3), ['page idle']);
  });
});

test('removing the setup layer drops its listeners', async () => {
  await withPage('/test/layer.html', { bridge: { app_info: { value: null } } }, async (session) => {
    const { page } = session;
    await page.waitForFunction(() => window.__qrbFake.record.listeners.length === 3);
    await page.evaluate(() => document.getElementById('layer').remove());
    await page.waitForFunction(() => window.__qrbFake.record.listeners.filter((entry) => entry.active).length === 1);
    await session.emit('look', 'done');
    assert.deepEqual(await page.evaluate(() => globalThis.heard), ['page done']);
  });
});
