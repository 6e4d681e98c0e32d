// The Language and General pages of the settings window: each control shows the stored
// setting, writes a change at once and shows the stored value again when it is refused.
import assert from 'node:assert/strict';
import test from 'node:test';

import { CLOSED_FROM_OUTSIDE, closingFromOutside } from '../harness/dropdown.mjs';
import { withPage } from '../harness/pages.mjs';
import { SETTINGS, revealed, settingsBridge } from '../harness/settings-answers.mjs';

const saves = async (session) => session.invocations('settings_set');

const languageView = (page) => page.evaluate(() => ({
  value: document.getElementById('language-select').value,
  shown: document.querySelector('#page-language .qrb-langdd-label').textContent,
  status: [document.getElementById('language-status').dataset.state, document.getElementById('language-status').textContent],
  hint: document.getElementById('language-hint').textContent,
  cue: !document.getElementById('language-cue').hidden,
  dot: !document.getElementById('nav-dot-language').hidden,
}));

const UNSET = {
  value: 'unknown', shown: 'Unknown', status: ['unset', 'Not set'],
  hint: 'Choose the language you speak to get the best transcripts.', cue: true, dot: true,
};

test('an unset language invites setting it; choosing French saves it and the invitations go', async () => {
  const bridge = settingsBridge({ settings_set: { value: { ...SETTINGS, language: 'fr' } } });
  await withPage('/settings.html#language', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    assert.deepEqual(await languageView(page), UNSET);
    await page.click('#page-language .qrb-langdd-btn');
    await page.click('#page-language [data-value="fr"]');
    await page.waitForFunction(() => document.getElementById('language-status').dataset.state === 'set');
    assert.deepEqual(await saves(session), [{ patch: { language: 'fr' } }]);
    assert.deepEqual(await languageView(page), {
      value: 'fr', shown: 'French', status: ['set', 'French'], hint: 'You dictate in French.', cue: false, dot: false,
    });
  });
});

test('a refused language snaps back to the stored one', async () => {
  const bridge = settingsBridge({ settings_set: { error: 'unknown language: xx' } });
  await withPage('/settings.html#language', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    await page.click('#page-language .qrb-langdd-btn');
    await page.click('#page-language [data-value="de"]');
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'settings_set'));
    await page.waitForFunction(() => document.getElementById('language-select').value === 'unknown');
    assert.deepEqual(await languageView(page), UNSET);
  });
});

test('the language menu closes on a press outside it and when the window loses the focus', async () => {
  await withPage('/settings.html#language', { bridge: settingsBridge({}) }, async (session) => {
    const { page } = session;
    await revealed(page);
    assert.deepEqual(await closingFromOutside(page, '#page-language', '#page-language .page-desc'), CLOSED_FROM_OUTSIDE);
    assert.deepEqual(await saves(session), [], 'closing picks nothing');
    assert.deepEqual(await languageView(page), UNSET);
  });
});

test('a language taken over at sign-in shows after "settings-changed"', async () => {
  await withPage('/settings.html#general', { bridge: settingsBridge({}) }, async (session) => {
    const { page } = session;
    await revealed(page);
    assert.equal(await page.evaluate(() => document.getElementById('nav-dot-language').hidden), false);
    await session.answer('settings_get', { value: { ...SETTINGS, language: 'de' } });
    await session.emit('settings-changed', null);
    await page.waitForFunction(() => document.getElementById('nav-dot-language').hidden);
    assert.equal(await page.evaluate(() => document.getElementById('language-hint').textContent), 'You dictate in German.');
  });
});

const switches = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#page-general .switch'))
  .map((control) => [control.dataset.setting, control.getAttribute('aria-checked')]));

test('the General switches show the stored settings and save each change', async () => {
  const bridge = settingsBridge({ settings_set: { value: { ...SETTINGS, copy_to_clipboard: true } } });
  await withPage('/settings.html#general', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    assert.deepEqual(await switches(page), [['sounds', 'true'], ['copy_to_clipboard', 'false']]);
    await page.getByRole('switch', { name: 'Copy to clipboard' }).click();
    await page.waitForFunction(() => window.__qrbFake.record.messages.some((message) => message.command === 'settings_set'));
    assert.deepEqual(await saves(session), [{ patch: { copy_to_clipboard: true } }]);
    assert.deepEqual(await switches(page), [['sounds', 'true'], ['copy_to_clipboard', 'true']]);
  });
});

test('a failing sounds save puts the switch back to its stored state', async () => {
  const bridge = settingsBridge({ settings_set: { error: 'could not save' } });
  await withPage('/settings.html#general', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    await page.getByRole('switch', { name: 'Sound effects' }).click();
    await page.waitForFunction(() => window.__qrbFake.record.messages
      .filter((message) => message.command === 'settings_get').length === 2);
    await page.waitForFunction(() => document.querySelector('[data-setting="sounds"]').getAttribute('aria-checked') === 'true');
    assert.deepEqual(await saves(session), [{ patch: { sounds: false } }]);
  });
});

test('one "More info" card is open at a time, right below its row', async () => {
  await withPage('/settings.html#general', { bridge: settingsBridge({}) }, async ({ page }) => {
    await revealed(page);
    const open = () => page.evaluate(() => Array.from(document.querySelectorAll('.info-card'))
      .filter((card) => !card.hidden).map((card) => [card.id, card.previousElementSibling.contains(
        document.querySelector(`[aria-controls="${card.id}"]`))]));
    const expanded = () => page.evaluate(() => Array.from(document.querySelectorAll('#page-general .more-info'))
      .map((button) => button.getAttribute('aria-expanded')));
    const buttons = page.locator('#page-general .more-info');
    await buttons.nth(0).click();
    assert.deepEqual(await open(), [['info-sounds', true]]);
    assert.equal(await page.locator('#info-sounds p').textContent(),
      'Sound effects. A chime tells you that Quorbell is listening and another that it stopped, so you know without looking.');
    await buttons.nth(1).click();
    assert.deepEqual(await open(), [['info-copy', true]]);
    assert.deepEqual(await expanded(), ['false', 'true']);
    await buttons.nth(1).click();
    assert.deepEqual(await open(), []);
    assert.deepEqual(await expanded(), ['false', 'false']);
  });
});

const startupView = (page) => page.evaluate(() => [
  document.getElementById('startup-switch').getAttribute('aria-checked'),
  !document.getElementById('startup-blocked').hidden,
]);

test('the Startup switch shows what the program reports, and asks again after each change', async () => {
  const bridge = settingsBridge({
    startup_state: { value: { blocked: false, on: false } },
    settings_set: { value: { ...SETTINGS, start_at_login: true } },
  });
  await withPage('/settings.html#startup', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    assert.deepEqual(await startupView(page), ['false', false]);
    await session.answer('startup_state', { value: { blocked: true, on: true } });
    await page.getByRole('switch', { name: 'Launch at startup' }).click();
    await page.waitForFunction(() => !document.getElementById('startup-blocked').hidden);
    assert.deepEqual(await startupView(page), ['true', true]);
    assert.deepEqual(await saves(session), [{ patch: { start_at_login: true } }]);
    assert.equal((await session.invocations('startup_state')).length, 2);
  });
});

test('without an answer from the program the Startup switch shows the stored choice', async () => {
  const bridge = settingsBridge({ startup_state: { error: 'no autostart folder' } });
  await withPage('/settings.html#startup', { bridge }, async ({ page }) => {
    await revealed(page);
    assert.deepEqual(await startupView(page), ['true', false]);
  });
});

test('How to dictate reminds of the two keys and where dictation works', async () => {
  await withPage('/settings.html#how-to', { bridge: settingsBridge({}) }, async ({ page }) => {
    await revealed(page);
    const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#page-how-to .row')).map((row) => [
      row.querySelector('.row-title').textContent, row.querySelector('.row-text').textContent,
      row.querySelector('[data-keys]') ? row.querySelector('[data-keys]').dataset.keys : null,
    ]));
    assert.deepEqual(rows, [
      ['Start / stop', 'Press once to start speaking, press again to stop. Your words appear where you type.', 'toggle'],
      ['Cancel', 'Throws the recording away while you dictate.', 'cancel'],
      ['Where it works', 'In any application where you can type: put the cursor where the text should go, then dictate.', null],
    ]);
    assert.equal(await page.locator('#page-how-to .group-title').textContent(), 'Quick reminder');
  });
});

const feedbackView = (page) => page.evaluate(() => ({
  form: !document.getElementById('feedback-form').hidden,
  thanks: !document.getElementById('feedback-thanks').hidden,
  status: document.getElementById('feedback-status').textContent,
  message: document.getElementById('feedback-message').value,
  rating: (document.querySelector('input[name="rating"]:checked') || { value: null }).value,
}));
const sent = (session) => session.invocations('send_feedback');

test('feedback: a rating, a message or both are sent; neither sends nothing', async () => {
  const bridge = settingsBridge({ send_feedback: { value: null } });
  await withPage('/settings.html#feedback', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    await page.fill('#feedback-message', '   ');
    await page.click('#feedback-send');
    assert.deepEqual(await feedbackView(page), {
      form: true, thanks: false, status: 'Choose a rating or write a message first.', message: '   ', rating: null,
    });
    assert.deepEqual(await sent(session), []);

    await page.getByLabel('Love it').check();
    await page.click('#feedback-send');
    await page.waitForFunction(() => !document.getElementById('feedback-thanks').hidden);
    assert.deepEqual(await sent(session), [{ message: '', rating: 'love' }]);
    assert.equal(await page.locator('#feedback-thanks p').textContent(), 'Thank you! Your feedback helps us make Quorbell better.');

    await page.click('#feedback-again');
    assert.deepEqual(await feedbackView(page), { form: true, thanks: false, status: '', message: '', rating: null });
    await page.fill('#feedback-message', '  The paste is slow in my editor. ');
    await page.click('#feedback-send');
    await page.waitForFunction(() => !document.getElementById('feedback-thanks').hidden);
    assert.deepEqual((await sent(session))[1], { message: 'The paste is slow in my editor.', rating: null });
  });
});

test('a failed feedback keeps what was written for another try', async () => {
  const bridge = settingsBridge({ send_feedback: { hold: true } });
  await withPage('/settings.html#feedback', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    await page.getByLabel('Having trouble').check();
    await page.fill('#feedback-message', 'It stops after a minute.');
    await page.click('#feedback-send');
    await page.waitForFunction(() => document.getElementById('feedback-send').disabled);
    await session.release('send_feedback', { error: 'Could not reach Quorbell.' });
    await page.waitForFunction(() => document.getElementById('feedback-status').textContent !== '');
    assert.deepEqual(await feedbackView(page), {
      form: true, thanks: false, status: 'Could not reach Quorbell.', message: 'It stops after a minute.', rating: 'trouble',
    });
    assert.equal(await page.evaluate(() => document.getElementById('feedback-send').disabled), false);
    assert.deepEqual(await sent(session), [{ message: 'It stops after a minute.', rating: 'trouble' }]);
  });
});

test('a feedback message holds 2000 characters and no more', async () => {
  await withPage('/settings.html#feedback', { bridge: settingsBridge({}) }, async ({ page }) => {
    await revealed(page);
    await page.fill('#feedback-message', 'a'.repeat(1999));
    await page.focus('#feedback-message');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('bc');
    const typed = await page.inputValue('#feedback-message');
    assert.equal(typed.length, 2000);
    assert.equal(typed.slice(-2), 'ab');
  });
});
