// The setup wizard's steps in Chromium against the fake bridge: the moves between them, the
// states of each screen and the texts they show, as the program's events and answers arrive.
import assert from 'node:assert/strict';
import test from 'node:test';

import { CLOSED_FROM_OUTSIDE, closingFromOutside } from '../harness/dropdown.mjs';
import { withPage } from '../harness/pages.mjs';
import { SETTINGS, settingsBridge } from '../harness/settings-answers.mjs';
import {
  SETUP_INFO, clickNext, footer, progress, setupBridge, stepState, waitState, waitStep, wizardStep,
} from '../harness/setup-answers.mjs';

const ALL = ['Microphone', 'Account', 'Language', 'Practice', 'Ready'];

const readyInstall = (page) => page.evaluate(() => {
  const install = document.getElementById('ready-install');
  return install.hidden ? null : install.textContent;
});

test('Skip moves on from every step; the account step says "Skip for now", and Skip on the last opens the settings', async () => {
  await withPage('/setup.html', { bridge: setupBridge({ desktop: 'kde', gnome_shortcut: false }), reducedMotion: true }, async (session) => {
    const { page } = session;
    const seen = [];
    for (const step of ['shortcut', 'mic', 'account', 'lang', 'practice', 'ready']) {
      await waitStep(page, step);
      seen.push([step, (await footer(page)).skip]);
      await page.click('#skip');
    }
    assert.deepEqual(seen, [['shortcut', 'Skip'], ['mic', 'Skip'], ['account', 'Skip for now'], ['lang', 'Skip'],
      ['practice', 'Skip'], ['ready', 'Go to settings']]);
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'setup_finish'));
    assert.deepEqual(await session.invocations('setup_finish'), [{ then: 'settings' }]);
    assert.ok((await session.invocations('mic_check_stop')).length >= 1, 'leaving the microphone step stops the check');
    assert.deepEqual(await session.invocations('settings_set'), [], 'skipping the language stores none');
  });
});

test('Back returns to the step before; it is hidden on the first', async () => {
  await withPage('/setup.html', { bridge: setupBridge(), reducedMotion: true }, async (session) => {
    const { page } = session;
    await waitStep(page, 'mic');
    assert.equal((await footer(page)).back, false);
    await page.click('#skip');
    await waitStep(page, 'account');
    await page.click('#back');
    await waitStep(page, 'mic');
    assert.equal((await session.invocations('mic_check_start')).length, 2, 'the check starts again');
  });
});

test('the microphone step keeps its height through checking, speaking and good, and moves on 1.6 s after "good"', async () => {
  // Without motion, so no step is measured in the middle of sliding in.
  await withPage('/setup.html', { bridge: setupBridge(), clock: true, reducedMotion: true }, async (session) => {
    const { page } = session;
    await page.clock.runFor(2000);
    await waitStep(page, 'mic');
    const height = () => page.evaluate(() => document.getElementById('step-mic').offsetHeight);
    const heights = [await height()];
    await session.emit('mic-check', { phase: 'speak' });
    heights.push(await height());
    await session.emit('mic-check', { phase: 'louder' });
    assert.equal(await page.evaluate(() => document.getElementById('mic-speak-text').textContent), 'A little louder, please.');
    await session.emit('mic-result', { kind: 'good', mic: '', title: '', text: '' });
    heights.push(await height());
    assert.equal(new Set(heights).size, 1, `heights ${heights}`);
    assert.equal(await page.evaluate(() => document.getElementById('mic-good-text').textContent), 'Your microphone hears you clearly.');
    await page.clock.runFor(1500);
    assert.equal(await wizardStep(page), 'mic');
    await page.clock.runFor(400);
    await waitStep(page, 'account');
  });
});

test('a good check left within 1.6 s does not move on by itself', async () => {
  await withPage('/setup.html', { bridge: setupBridge(), clock: true }, async (session) => {
    const { page } = session;
    await page.clock.runFor(2000);
    await waitStep(page, 'mic');
    await session.emit('mic-result', { kind: 'good', mic: '', title: '', text: '' });
    await page.click('#skip');
    await page.clock.runFor(500);
    await waitStep(page, 'account');
    await page.click('#back');
    await page.clock.runFor(500);
    await waitStep(page, 'mic');
    await page.clock.runFor(2000);
    assert.equal(await wizardStep(page), 'mic');
  });
});

test('a problem shows the program\'s words and Check again; the window\'s focus checks again too', async () => {
  await withPage('/setup.html', { bridge: setupBridge(), reducedMotion: true }, async (session) => {
    const { page } = session;
    await waitStep(page, 'mic');
    await session.emit('mic-result', { kind: 'unavailable', title: '<b id="x">Muted</b>', text: 'Unmute it in the sound settings.' });
    await waitState(page, 'mic', 'problem');
    const shown = await page.evaluate(() => ({
      title: document.getElementById('mic-problem-title').textContent,
      text: document.getElementById('mic-problem-text').textContent,
      markup: document.getElementById('x') !== null,
    }));
    assert.deepEqual(shown, { title: '<b id="x">Muted</b>', text: 'Unmute it in the sound settings.', markup: false });
    await page.click('#mic-again');
    await waitState(page, 'mic', 'checking');
    await session.emit('mic-result', { kind: 'unavailable' });
    await waitState(page, 'mic', 'problem');
    assert.equal(await page.evaluate(() => document.getElementById('mic-problem-title').textContent), 'Your microphone needs a look');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitState(page, 'mic', 'checking');
    assert.equal((await session.invocations('mic_check_start')).length, 3);
  });
});

test('a silent check opens the finder; "same" says the microphone works and moves on past the microphone step', async () => {
  await withPage('/setup.html', { bridge: setupBridge(), reducedMotion: true }, async (session) => {
    const { page } = session;
    await waitStep(page, 'mic');
    await session.emit('mic-result', { kind: 'silent', mic: 'Desk mic' });
    await waitStep(page, 'micfind');
    await waitState(page, 'micfind', 'listen');
    assert.equal((await footer(page)).back, false, 'no Back when the check is the first step');
    assert.deepEqual((await progress(page))[0], ['Microphone', 'current']);
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'mic_find_start'));
    await session.emit('micfind-result', { status: 'none' });
    await waitState(page, 'micfind', 'none');
    await page.waitForFunction(() => window.__qrbFake.record.messages.filter((message) => message.command === 'mic_find_start').length === 2);
    assert.equal(await stepState(page, 'micfind'), 'none', 'the search goes on without flashing back to listening');
    await session.emit('micfind-result', { status: 'same', id: 'PulseAudio:desk' });
    await waitState(page, 'micfind', 'same');
    assert.equal(await page.evaluate(() => document.getElementById('micfind-same-text').textContent), 'Your microphone hears you clearly.');
    await waitStep(page, 'account');
  });
});

test('a practice that heard nothing opens the finder from the practice; a found microphone is stored and the practice comes back', async () => {
  await withPage('/setup.html', { bridge: setupBridge({ language: 'en', signed_in: true, email: 'ada@example.com' }), reducedMotion: true }, async (session) => {
    const { page } = session;
    await waitStep(page, 'mic');
    await page.click('#skip');
    await waitStep(page, 'account');
    await page.click('#skip');
    await waitStep(page, 'practice');
    await page.focus('#practice-box');
    await session.emit('look', 'recording');
    await session.emit('look', 'idle');
    await waitState(page, 'practice', 'silent');
    assert.equal(await page.evaluate(() => document.querySelector('#step-practice h1:not([data-off])').textContent), 'We didn\'t hear anything');
    await session.emit('dictation-silent', null);
    await waitStep(page, 'micfind');
    assert.deepEqual((await progress(page)).find(([, mark]) => mark === 'current'), ['Practice', 'current']);
    assert.equal((await footer(page)).back, true);
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'mic_find_start'));
    await page.click('#back');
    await waitStep(page, 'practice');
    assert.equal((await session.invocations('mic_find_stop')).length, 1, 'leaving the finder stops the search');
    await session.emit('dictation-silent', null);
    await waitStep(page, 'micfind');
    await page.waitForFunction(() => window.__qrbFake.record.messages.filter((message) => message.command === 'mic_find_start').length === 2);
    await session.emit('micfind-result', { status: 'found', id: 'PulseAudio:headset' });
    await waitState(page, 'micfind', 'found');
    assert.deepEqual((await session.invocations('settings_set')).at(-1), { patch: { mic: { id: 'PulseAudio:headset', label: 'Headset' } } });
    await waitStep(page, 'practice');
  });
});

test('no microphone at the start of the practice dictation offers Try again', async () => {
  await withPage('/setup.html', { bridge: setupBridge({ language: 'en' }), reducedMotion: true }, async (session) => {
    const { page } = session;
    for (const step of ['mic', 'account']) {
      await waitStep(page, step);
      await page.click('#skip');
    }
    await waitStep(page, 'practice');
    await session.emit('mic-error', 'No microphone');
    await waitState(page, 'practice', 'nomic');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.practice-frame')).display), 'none');
    await page.click('#practice-again');
    await waitState(page, 'practice', 'press');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'practice-box');
  });
});

test('sign-in by e-mail code shows the account; the code is sent without white space', async () => {
  await withPage('/setup.html', { bridge: setupBridge(), reducedMotion: true }, async (session) => {
    const { page } = session;
    await waitStep(page, 'mic');
    await page.click('#skip');
    await waitStep(page, 'account');
    await waitState(page, 'account', 'choose');
    assert.equal(await page.evaluate(() => document.getElementById('account-hook').textContent),
      'Sign in and get your first month of unlimited dictation free.');
    await page.fill('#account-email', '  ada@example.com ');
    await page.click('#account-send');
    await waitState(page, 'account', 'code');
    assert.equal(await page.evaluate(() => document.getElementById('account-code-line').textContent),
      'We sent a code to ada@example.com. Type it here.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'account-code');
    await page.evaluate(() => { document.getElementById('account-code').value = ' 123 456\n'; });
    await page.click('#account-verify');
    await waitState(page, 'account', 'done');
    assert.deepEqual(await session.invocations('email_code_start'), [{ email: 'ada@example.com' }]);
    assert.deepEqual(await session.invocations('email_code_verify'), [{ requestId: 'request-1', code: '123456' }]);
    await page.waitForFunction(() => document.getElementById('account-tile').classList.contains('has-pic'));
    const shown = await page.evaluate(() => ({
      name: document.getElementById('account-name').textContent,
      email: document.getElementById('account-email-line').textContent,
      picture: document.getElementById('account-picture').src.startsWith('data:image/svg+xml'),
    }));
    assert.deepEqual(shown, { name: 'Ada Lovelace', email: 'ada@example.com', picture: true });
    await session.answer('setup_info', { value: { ...SETUP_INFO, language: 'de', signed_in: true } });
    await clickNext(page, 'account');
    await waitStep(page, 'practice');
    assert.deepEqual((await progress(page)).map(([label]) => label), ALL, 'the progress line keeps its steps');
  });
});

test('failures of the account step show the program\'s text; a cancelled Google sign-in shows none', async () => {
  const bridge = setupBridge({}, { email_code_start: { error: 'That address does not look right.' } });
  await withPage('/setup.html', { bridge, reducedMotion: true }, async (session) => {
    const { page } = session;
    await waitStep(page, 'mic');
    await page.click('#skip');
    await waitStep(page, 'account');
    await page.fill('#account-email', 'ada');
    await page.click('#account-send');
    await page.waitForFunction(() => !document.getElementById('account-error').hidden);
    assert.equal(await page.evaluate(() => document.getElementById('account-error').textContent), 'That address does not look right.');
    assert.equal(await stepState(page, 'account'), 'choose');
    await page.click('#account-google');
    await waitState(page, 'account', 'google');
    assert.equal(await page.evaluate(() => document.getElementById('account-error').hidden), true);
    await page.click('#account-cancel');
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'google_cancel'));
    await session.release('google_sign_in', { error: 'cancelled' });
    await waitState(page, 'account', 'choose');
    assert.equal(await page.evaluate(() => document.getElementById('account-error').hidden), true);
    await page.click('#account-google');
    await session.release('google_sign_in', { value: { email: 'ada@example.com', name: 'ada@example.com', picture_url: 'https://evil.example/a.png' } });
    await waitState(page, 'account', 'done');
    const shown = await page.evaluate(() => ({
      name: document.getElementById('account-name').hidden,
      picture: document.getElementById('account-picture').getAttribute('src').startsWith('data:'),
    }));
    assert.deepEqual(shown, { name: true, picture: true }, 'no name equal to the address; no picture from another host');
  });
});

test('an account already signed in shows at once; the hook without a free month asks for more time', async () => {
  const info = { signed_in: true, email: 'ada@example.com', name: '<i id="x">Ada</i>', picture: null };
  const bridge = setupBridge(info, { account_load: { value: { quota: { free_month_enabled: false } } } });
  await withPage('/setup.html', { bridge, reducedMotion: true }, async (session) => {
    const { page } = session;
    await waitStep(page, 'mic');
    await page.click('#skip');
    await waitStep(page, 'account');
    await waitState(page, 'account', 'done');
    assert.equal(await page.evaluate(() => document.getElementById('account-name').textContent), '<i id="x">Ada</i>');
    assert.equal(await page.evaluate(() => document.getElementById('x')), null);
    assert.equal(await page.evaluate(() => document.getElementById('account-hook').textContent),
      'Sign in to get more dictation time each month.');
  });
});

test('the language menu offers the system\'s language second, never preselected, with the cues following the choice', async () => {
  await withPage('/setup.html', { bridge: setupBridge(), reducedMotion: true, locale: 'de-DE' }, async (session) => {
    const { page } = session;
    for (const step of ['mic', 'account']) {
      await waitStep(page, step);
      await page.click('#skip');
    }
    await waitStep(page, 'lang');
    const menu = await page.evaluate(() => ({
      value: document.getElementById('lang-select').value,
      first: Array.from(document.getElementById('lang-select').options).slice(0, 2).map((option) => option.value),
      menuCue: document.getElementById('lang-menu').classList.contains('cue'),
      continueCue: document.getElementById('lang-continue').classList.contains('cue'),
    }));
    assert.deepEqual(menu, { value: 'unknown', first: ['unknown', 'de'], menuCue: true, continueCue: false });
    await page.click('#step-lang .qrb-langdd-btn');
    await page.click('#step-lang [data-value="fr"]');
    await page.waitForFunction(() => document.getElementById('lang-continue').classList.contains('cue'));
    assert.equal(await page.evaluate(() => document.getElementById('lang-menu').classList.contains('cue')), false);
    assert.deepEqual(await session.invocations('settings_set'), [{ patch: { language: 'fr' } }]);
    assert.equal(await wizardStep(page), 'lang', 'picking only picks');
  });
});

test('a refused language keeps the stored one', async () => {
  await withPage('/setup.html', { bridge: setupBridge({}, { settings_set: { error: 'settings.json could not be written' } }), reducedMotion: true }, async (session) => {
    const { page } = session;
    for (const step of ['mic', 'account']) {
      await waitStep(page, step);
      await page.click('#skip');
    }
    await waitStep(page, 'lang');
    await page.click('#step-lang .qrb-langdd-btn');
    await page.click('#step-lang [data-value="fr"]');
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'settings_set'));
    await page.waitForFunction(() => document.getElementById('lang-select').value === 'unknown');
    assert.equal(await page.evaluate(() => document.getElementById('lang-menu').classList.contains('cue')), true);
  });
});

test('the language menu closes on a press outside it and when the window loses the focus', async () => {
  await withPage('/setup.html', { bridge: setupBridge(), reducedMotion: true }, async (session) => {
    const { page } = session;
    for (const step of ['mic', 'account']) {
      await waitStep(page, step);
      await page.click('#skip');
    }
    await waitStep(page, 'lang');
    assert.deepEqual(await closingFromOutside(page, '#step-lang', '#step-lang h1'), CLOSED_FROM_OUTSIDE);
    assert.deepEqual(await session.invocations('settings_set'), [], 'closing picks nothing');
    assert.equal(await wizardStep(page), 'lang');
  });
});

test('Continue pressed twice while a step fades shows only the last step asked for', async () => {
  await withPage('/setup.html', { bridge: setupBridge({ desktop: 'kde', gnome_shortcut: false }) }, async (session) => {
    const { page } = session;
    await waitStep(page, 'shortcut');
    await page.evaluate(() => {
      document.querySelector('#step-shortcut [data-action="next"]').click();
      document.getElementById('skip').click();
    });
    await waitStep(page, 'account');
    await page.waitForTimeout(300);
    const visible = await page.evaluate(() => Array.from(document.querySelectorAll('.step')).filter((step) => !step.hidden).map((step) => step.id));
    assert.deepEqual(visible, ['step-account']);
  });
});

test('the shortcut\'s keycaps follow the stored text; a picture that fails hides its frame', async () => {
  const overrides = { '/images/kde-shortcut.png': { status: 500, contentType: 'text/plain', body: 'gone' } };
  await withPage('/setup.html', { bridge: setupBridge({ desktop: 'kde', shortcut: 'Shift+Super+KeyD' }), overrides, reducedMotion: true }, async (session) => {
    const { page } = session;
    await waitStep(page, 'shortcut');
    const caps = await page.evaluate(() => Array.from(document.querySelectorAll('#step-shortcut .keycap'), (cap) => cap.textContent));
    assert.deepEqual(caps, ['Shift', 'Super', 'D']);
    await page.waitForFunction(() => document.querySelector('#step-shortcut .shot').classList.contains('missing'));
    session.expectConsoleErrors(['Failed to load resource: the server responded with a status of 500 (Internal Server Error)']);
    session.problems = session.problems.filter((problem) => !problem.includes('/images/kde-shortcut.png'));
  });
});

test('"settings-changed" draws the last step again; "navigate" leaves a setup that is the window\'s own page', async () => {
  // The settings page answered too, for the page the setup leaves for.
  const bridge = { ...setupBridge({ desktop: 'gnome', tray: false, distro: 'arch' }), ...settingsBridge(), settings_get: { value: SETTINGS } };
  await withPage('/setup.html', { bridge, reducedMotion: true }, async (session) => {
    const { page } = session;
    for (const step of ['mic', 'account', 'lang', 'practice']) {
      await waitStep(page, step);
      await page.click('#skip');
    }
    await waitStep(page, 'ready');
    assert.equal(await readyInstall(page), 'sudo pacman -S gnome-shell-extension-appindicator');
    await session.answer('setup_info', { value: { ...SETUP_INFO, desktop: 'gnome', tray: true } });
    await session.emit('settings-changed', null);
    await page.waitForFunction(() => !document.getElementById('ready-shot').hidden);
    assert.equal(await page.evaluate(() => document.getElementById('ready-picture').getAttribute('src')), 'images/tray-gnome.png');
    await session.emit('navigate', 'setup');
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => location.pathname), '/setup.html');
    await session.emit('navigate', 'shortcuts');
    await page.waitForURL('**/settings.html#shortcuts');
  });
});

test('taking the setup layer down stops the microphone check it started', async () => {
  const bridge = { ...settingsBridge(), ...setupBridge(), settings_get: { value: SETTINGS } };
  await withPage('/settings.html#setup', { bridge, reducedMotion: true }, async (session) => {
    const { page } = session;
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'mic_check_start'));
    await session.emit('navigate', 'account');
    await page.waitForFunction(() => !document.querySelector('iframe.setup-layer'));
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'mic_check_stop'));
  });
});
