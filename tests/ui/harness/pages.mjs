// Opens the program's pages in Debian's Chromium, driven by playwright-core, with every
// request answered as the program's address scheme answers it (the page files as built,
// their content types and the page policy header) and the fake bridge in every frame.
// Any console error, uncaught exception, policy violation or failed request fails the test.
// One Chromium serves a whole test file; every page session gets a browser context of its
// own, so no storage, cache, route, script or recorded call passes from one case to the next.
//
// Environment (set by the test registration): QB_PAGE_ANSWERS (the folder page_answers
// wrote), QB_NODE_MODULES (where playwright-core is installed), QB_CHROMIUM (optional).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const installFakeBridge = require('./fake-bridge.js');

const required = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

const { chromium } = createRequire(path.join(required('QB_NODE_MODULES'), 'noop.js'))('playwright-core');
const answersDir = required('QB_PAGE_ANSWERS');
const answers = JSON.parse(fs.readFileSync(path.join(answersDir, 'answers.json'), 'utf8'));
const fixturesDir = path.join(here, '..', 'fixtures');

export const ORIGIN = 'https://app.quorbell.test';
export const PAGE_POLICY = answers['/settings.html'].policy;

const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// The file's Chromium, started by the first session and closed once the file's tests are done.
let browser = null;
const sharedBrowser = () => {
  browser ??= chromium.launch({ executablePath: process.env.QB_CHROMIUM || '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  return browser;
};
after(async () => {
  if (browser) await (await browser).close();
});

const HANG_LIMIT_MS = 120_000;

const FIXTURE_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

// The answer for one path: a page file of the program, else a test page below "/test/"
// (served under the program's page policy), else the program's failure for a missing file.
const answerFor = (pathname, overrides) => {
  if (overrides[pathname]) return { status: 200, ...overrides[pathname] };
  const known = answers[pathname];
  if (known) {
    const headers = known.policy ? { 'content-security-policy': known.policy } : {};
    return { status: known.status, contentType: known.type, headers, body: fs.readFileSync(path.join(answersDir, 'files', pathname)) };
  }
  const fixture = path.join(fixturesDir, pathname.replace(/^\/test\//, ''));
  if (pathname.startsWith('/test/') && fixture.startsWith(fixturesDir + path.sep) && fs.existsSync(fixture)) {
    const extension = path.extname(fixture);
    const headers = extension === '.html' ? { 'content-security-policy': PAGE_POLICY } : {};
    return { status: 200, contentType: FIXTURE_TYPES[extension] || 'text/html', headers, body: fs.readFileSync(fixture) };
  }
  return { status: 500, contentType: 'text/plain', body: `no such file: ${pathname}` };
};

// A catalogue script for the tests' own languages and messages.
export const catalogueScript = (data) => ({
  contentType: 'text/javascript',
  body: `globalThis.QRB_I18N_DATA = ${JSON.stringify(data)};\n`,
});

export class PageSession {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.problems = [];
  }

  // options: bridge (command name to {value} | {error} | {hold: true}; null for a page
  // without bridge), lang (QRB_UI_LANG), overrides (path to {contentType, body}),
  // init (further document-start scripts: [{script, arg}]), clock (install Playwright's
  // clock), reducedMotion, viewport, locale, timezone (an IANA zone for the page).
  static async open(address, options = {}) {
    const context = await (await sharedBrowser()).newContext({
      baseURL: ORIGIN,
      viewport: options.viewport || { width: 840, height: 660 },
      locale: options.locale || 'en-US',
      timezoneId: options.timezone,
      reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
    });
    // A wait of the page's ends at this limit only when the page hangs: a loaded machine
    // never comes near it.
    context.setDefaultTimeout(HANG_LIMIT_MS);
    const page = await context.newPage();
    const session = new PageSession(context, page);
    session.watch();
    const overrides = options.overrides || {};
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== ORIGIN) return route.abort();
      const { status, contentType, headers, body } = answerFor(decodeURIComponent(url.pathname), overrides);
      return route.fulfill({ status, contentType, headers, body });
    });
    if (options.lang !== undefined) {
      await context.addInitScript((lang) => { globalThis.QRB_UI_LANG = lang; }, options.lang);
    }
    for (const { script, arg } of options.init || []) await context.addInitScript(script, arg);
    if (options.bridge !== null) await context.addInitScript(installFakeBridge, options.bridge || {});
    if (options.clock) {
      // Held still before the page loads: time moves only when the test runs the clock.
      const start = Date.parse('2026-01-05T10:00:00Z');
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 60_000);
    }
    await page.goto(address);
    return session;
  }

  watch() {
    this.page.on('console', (message) => {
      if (message.type() === 'error') this.problems.push(`console error: ${message.text()}`);
    });
    this.page.on('pageerror', (error) => this.problems.push(`uncaught: ${error.message}`));
    this.page.on('response', (response) => {
      if (response.status() >= 400) this.problems.push(`failed request ${response.status()}: ${response.url()}`);
    });
  }

  // Expects these console errors (in order) and takes them off the list of problems.
  expectConsoleErrors(texts) {
    const errors = this.problems.filter((problem) => problem.startsWith('console error: '));
    assert.deepEqual(errors, texts.map((text) => `console error: ${text}`));
    this.problems = this.problems.filter((problem) => !problem.startsWith('console error: '));
  }

  // The fake bridge's record of the top document: messages, listeners, policy violations.
  record(frame = this.page.mainFrame()) {
    return frame.evaluate(() => JSON.parse(JSON.stringify(window.__qrbFake.record)));
  }

  async invocations(command) {
    const { messages } = await this.record();
    return messages.filter((message) => message.kind === 'invoke' && message.command === command).map((message) => message.args);
  }

  // An event from the program, delivered the way the shell delivers it: to the top document.
  emit(event, payload) {
    return this.page.evaluate(([name, value]) => window.__qrbDispatch(name, value), [event, payload]);
  }

  answer(command, spec) {
    return this.page.evaluate(([name, value]) => window.__qrbFake.answer(name, value), [command, spec]);
  }

  release(command, spec) {
    return this.page.evaluate(([name, value]) => window.__qrbFake.release(name, value), [command, spec]);
  }

  // Checks that nothing went wrong in any frame, then closes the session's context.
  async close() {
    try {
      for (const frame of this.page.frames()) {
        const violations = await frame.evaluate(() => (window.__qrbFake ? window.__qrbFake.record.violations : []))
          .catch(() => []);
        for (const violation of violations) this.problems.push(`policy violation: ${JSON.stringify(violation)}`);
      }
      assert.deepEqual(this.problems, []);
    } finally {
      await this.context.close();
    }
  }
}

// Runs `body` with an open page session and closes it (checking for problems) afterwards.
export const withPage = async (address, options, body) => {
  const session = await PageSession.open(address, options);
  try {
    await body(session);
  } catch (error) {
    await session.context.close().catch(() => {});
    throw error;
  }
  await session.close();
};
