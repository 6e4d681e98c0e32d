// The window frame every page draws itself: the drag strip, the close button, the window
// move from any empty spot, the fade in once the page is filled and out before it leaves.
// In the setup layer (a frame over the settings page) the page borrows the settings page's
// bridge, whose events reach the top document only, and drops its listeners when it goes.
// Publishes `qrbBridge` (the bridge that shared/bridge.js gives the page's modules), `qrbReveal`
// and `qrbLeave`.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'qrbReveal')) return;

  const PAGE_FADE_MS = 200;
  const REVEAL_FALLBACK_MS = 1500;
  const DRAG_THRESHOLD_PX = 4;
  const CLOSE_PATH = 'm256-200-56-56 224-224-224-224 56-56 224 224 224-224 56 56-224 224 224 224-56 56-224-224-224 224Z';
  const NO_DRAG = [
    'a', 'button', 'input', 'select', 'textarea', 'label', 'summary', 'option', 'code', 'pre', 'kbd',
    '[contenteditable=""]', '[contenteditable="true"]',
    ...['button', 'option', 'listbox', 'combobox', 'switch', 'slider', 'tab', 'menuitem'].map((role) => `[role="${role}"]`),
    '[tabindex]:not([tabindex="-1"])',
    '[data-no-drag]',
  ].join(', ');
  const SVG = 'http://www.w3.org/2000/svg';
  const root = document.documentElement;

  const define = (name, value) => Object.defineProperty(window, name, { value, enumerable: true });

  // The parent's bridge when this page is the program's own layer over another of its pages.
  const parentBridge = () => {
    if (window.parent === window) return null;
    try {
      return window.parent.__QRB__ || null;
    } catch {
      return null;  // a foreign parent
    }
  };

  // Each listen taken through the borrowed bridge is recorded; dropping them works at once
  // for those that succeeded (a page that goes may run no further callbacks) and later for
  // those still on their way.
  const borrow = (parent) => {
    let listening = [];
    define('__qrbUnlistenAll', () => {
      const taken = listening;
      listening = [];
      for (const entry of taken) {
        entry.dropped = true;
        if (entry.unlisten) entry.unlisten();
      }
    });
    window.addEventListener('pagehide', () => window.__qrbUnlistenAll());
    return Object.freeze({
      invoke: (command, args) => parent.invoke(command, args),
      listen: (event, handler) => {
        const entry = { unlisten: null, dropped: false };
        listening.push(entry);
        return parent.listen(event, handler).then((unlisten) => {
          entry.unlisten = unlisten;
          if (entry.dropped) unlisten();
          return unlisten;
        });
      },
      window: parent.window,
    });
  };

  const borrowed = parentBridge();
  define('qrbBridge', borrowed ? borrow(borrowed) : (window.__QRB__ || null));

  if (!/Windows/.test(navigator.userAgent)) root.classList.add('rounded');
  root.classList.add('page-hidden');

  const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

  let revealed = false;
  const fontsReady = () => {
    const fonts = document.fonts;
    if (!fonts || !fonts.ready) return Promise.resolve();
    return fonts.ready.catch(() => {});
  };
  define('qrbReveal', () => {
    if (revealed) return;
    revealed = true;
    fontsReady().then(() => requestAnimationFrame(() => {
      if (!root.classList.contains('setup-open')) root.classList.remove('page-hidden');
    }));
  });
  setTimeout(() => window.qrbReveal(), REVEAL_FALLBACK_MS);

  define('qrbLeave', (address) => {
    root.classList.add('page-hidden');
    setTimeout(() => {
      const target = new URL(address, location.href);
      const withoutFragment = (href) => href.split('#')[0];
      if (withoutFragment(target.href) === withoutFragment(location.href)) {
        // A fragment change alone would not load the page again.
        location.hash = target.hash;
        location.reload();
      } else {
        location.assign(target.href);
      }
    }, reducedMotion() ? 0 : PAGE_FADE_MS);
  });

  const closeButton = () => {
    const label = (window.qrbI18n && window.qrbI18n.t('common.close')) || 'Close';
    const button = document.createElement('button');
    button.type = 'button';
    button.id = 'win-close';
    button.className = 'win-close';
    button.title = label;
    button.setAttribute('aria-label', label);
    const glyph = document.createElementNS(SVG, 'svg');
    glyph.setAttribute('viewBox', '0 -960 960 960');
    glyph.setAttribute('aria-hidden', 'true');
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', CLOSE_PATH);
    glyph.append(path);
    button.append(glyph);
    button.addEventListener('click', () => {
      if (window.qrbBridge) window.qrbBridge.window.close().catch(() => {});
    });
    return button;
  };

  const addFrame = () => {
    if (document.getElementById('win-close')) return;
    const strip = document.createElement('div');
    strip.className = 'win-drag';
    document.body.append(strip, closeButton());
  };

  // An element is used for something else when it or an ancestor below the document
  // element is a control, or shows the hand cursor.
  const usedForSomethingElse = (target) => {
    for (let element = target; element && element !== root; element = element.parentElement) {
      if (element.matches(NO_DRAG)) return true;
      if (getComputedStyle(element).cursor === 'pointer') return true;
    }
    return false;
  };

  let press = null;
  document.addEventListener('mousedown', (event) => {
    press = event.button === 0 && event.target instanceof Element && !usedForSomethingElse(event.target)
      ? { x: event.screenX, y: event.screenY }
      : null;
  });
  document.addEventListener('mousemove', (event) => {
    if (!press) return;
    if ((event.buttons & 1) === 0) {
      press = null;
      return;
    }
    if (Math.abs(event.screenX - press.x) + Math.abs(event.screenY - press.y) < DRAG_THRESHOLD_PX) return;
    press = null;
    if (window.qrbBridge) window.qrbBridge.window.startDragging().catch(() => {});
  });
  document.addEventListener('mouseup', () => {
    press = null;
  });

  // A plain click on a link to the program's other page fades this one out first.
  document.addEventListener('click', (event) => {
    if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.defaultPrevented) return;
    const link = event.target instanceof Element ? event.target.closest('[href]') : null;
    if (!link || link.hasAttribute('target')) return;
    const target = new URL(link.getAttribute('href'), location.href);
    const sameOrigin = target.protocol === location.protocol && target.host === location.host;
    if (!sameOrigin || !target.pathname.endsWith('.html')) return;
    if (target.pathname === location.pathname) return;
    event.preventDefault();
    window.qrbLeave(target.href);
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', addFrame);
  else addFrame();
})();
