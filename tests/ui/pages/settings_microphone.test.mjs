// The Microphone page of the settings window: the status the program reports, the menu, the
// problem note, and the test that runs the program's microphone finder until it hears the
// person or two minutes have passed, stopping whenever the page is left.
import assert from 'node:assert/strict';
import test from 'node:test';

import { withPage } from '../harness/pages.mjs';
import { MICS, MIC_INFO, SETTINGS, revealed, settingsBridge } from '../harness/settings-answers.mjs';

const [DESK, HEADSET] = MICS;

const calls = async (session, command) => (await session.invocations(command)).length;
const waitCalls = (page, command, count) => page.waitForFunction(([name, n]) => window.__qrbFake.record.messages
  .filter((message) => message.kind === 'invoke' && message.command === name).length >= n, [command, count]);

const statusView = (page) => page.evaluate(() => {
  const status = document.getElementById('mic-status');
  const note = document.getElementById('mic-note');
  return {
    status: [status.dataset.state, status.textContent],
    line: document.getElementById('mic-name').textContent,
    dot: !document.getElementById('nav-dot-microphone').hidden,
    note: note.hidden ? null : [document.getElementById('mic-note-title').textContent,
      document.getElementById('mic-note-text').textContent],
  };
});

const testView = (page) => page.evaluate(() => {
  const text = document.getElementById('mic-test-text');
  const button = document.getElementById('mic-test');
  return {
    meter: !document.getElementById('mic-meter').hidden,
    button: [button.textContent, button.disabled],
    text: [text.textContent, text.dataset.tone || null],
  };
});

const menu = (page) => page.evaluate(() => ({
  value: document.querySelector('#mic-picker select').value,
  label: document.querySelector('#mic-picker .qrb-langdd-label').textContent,
}));

const PROBLEM = {
  kind: 'Silent', title: 'Your microphone is muted', text: 'No sound came from <b id="injected">Desk mic</b>.',
};

test('the status follows each answer of the program, also on "mic-problem" from another page', async () => {
  const cases = [
    [{ value: MIC_INFO }, {
      status: ['granted', 'Ready'], line: 'Choose which microphone Quorbell listens to.', dot: false, note: null,
    }],
    [{ value: { ...MIC_INFO, problem: PROBLEM } }, {
      status: ['granted', 'Ready'], line: 'Choose which microphone Quorbell listens to.', dot: true,
      note: [PROBLEM.title, PROBLEM.text],
    }],
    [{ value: { found: false } }, {
      status: ['denied', 'Not found'], line: 'No microphone was found. Plug one in or switch it on.', dot: true, note: null,
    }],
    // A failed read says so and leaves the rest as it was.
    [{ error: 'mic_info failed' }, {
      status: ['unknown', 'Unknown'], line: 'No microphone was found. Plug one in or switch it on.', dot: true, note: null,
    }],
  ];
  await withPage('/settings.html#general', { bridge: settingsBridge() }, async (session) => {
    const { page } = session;
    await revealed(page);
    assert.equal(await calls(session, 'mic_info'), 0);
    for (const [index, [answer, expected]] of cases.entries()) {
      await session.answer('mic_info', answer);
      await session.emit('mic-problem', null);
      await waitCalls(page, 'mic_list', index + 1);
      assert.deepEqual(await statusView(page), expected, JSON.stringify(answer));
    }
    assert.equal(await page.evaluate(() => document.getElementById('injected')), null);
  });
});

test('showing the page reads the status, the list and the choice, and the menu names the microphones', async () => {
  const bridge = settingsBridge({ settings_get: { value: { ...SETTINGS, mic: { id: HEADSET.id, label: 'Headset' } } } });
  await withPage('/settings.html#microphone', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    await page.waitForFunction(() => document.querySelector('#mic-picker select').value !== '');
    assert.deepEqual(await statusView(page), {
      status: ['granted', 'Ready'], line: 'Choose which microphone Quorbell listens to.', dot: false, note: null,
    });
    assert.deepEqual(await menu(page), { value: HEADSET.id, label: 'Headset' });
    const rows = await page.locator('#mic-picker .qrb-langdd-opt').allTextContents();
    assert.deepEqual(rows, ['Automatic (Desk mic)', 'Headset']);
    assert.deepEqual(await testView(page), { meter: false, button: ['Test', false], text: ['', null] });
    assert.equal(await page.getByRole('button', { name: 'More about the microphone' }).count(), 1);
    assert.equal(await calls(session, 'mic_find_start'), 0);
  });
});

// Starts a test with the Test button and waits for the program's finder to be asked.
const startTest = async (session, count = 1) => {
  await session.page.click('#mic-test');
  await waitCalls(session.page, 'mic_find_start', count);
};

test('a test listens through the finder, draws its waves and takes the microphone that was found', async () => {
  const bridge = settingsBridge({ settings_set: { value: { ...SETTINGS, mic: { id: HEADSET.id, label: 'Headset' } } } });
  await withPage('/settings.html#microphone', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    await startTest(session);
    assert.deepEqual(await session.invocations('mic_find_start'), [{ current: null, timeoutMs: 15000 }]);
    assert.deepEqual(await testView(page), {
      meter: true, button: ['Listening…', true],
      text: ['Say a few words. Quorbell is listening to your microphones.', null],
    });
    const flat = await page.getAttribute('#mic-trace', 'd');
    await session.emit('micfind-mics', { current: HEADSET.id, mics: MICS });
    await page.waitForFunction(() => document.querySelector('#mic-picker select').value !== '');
    assert.deepEqual(await menu(page), { value: HEADSET.id, label: 'Headset' });
    await session.emit('micfind-wave', Array.from({ length: 32 }, (_, i) => (i % 2 ? 200 : 56)));
    assert.notEqual(await page.getAttribute('#mic-trace', 'd'), flat);

    const statusReads = await calls(session, 'mic_info');
    await session.emit('micfind-result', { id: HEADSET.id, status: 'found' });
    await page.waitForFunction(() => document.getElementById('mic-test-text').dataset.tone === 'ok');
    assert.deepEqual(await session.invocations('settings_set'), [{ patch: { mic: { id: HEADSET.id, label: 'Headset' } } }]);
    assert.deepEqual(await testView(page), {
      meter: false, button: ['Test', false],
      text: ['Found the microphone that hears you. Quorbell uses it now.', 'ok'],
    });
    await waitCalls(page, 'mic_info', statusReads + 1);
    assert.equal(await page.getAttribute('#mic-trace', 'd'), flat);
  });
});

test('the end of a test saves Automatic for the default microphone and nothing when the choice heard', async () => {
  const cases = [
    [{ id: DESK.id, status: 'found' }, [{ patch: { mic: null } }], 'Found the microphone that hears you. Quorbell uses it now.'],
    [{ id: 'PulseAudio:gone', status: 'found' }, [{ patch: { mic: null } }], 'Found the microphone that hears you. Quorbell uses it now.'],
    [{ id: HEADSET.id, status: 'same' }, [], 'Your microphone hears you.'],
  ];
  for (const [result, saved, text] of cases) {
    await withPage('/settings.html#microphone', { bridge: settingsBridge({ settings_set: { value: SETTINGS } }) }, async (session) => {
      const { page } = session;
      await revealed(page);
      await startTest(session);
      await session.emit('micfind-result', result);
      await page.waitForFunction(() => document.getElementById('mic-test-text').dataset.tone === 'ok');
      assert.deepEqual(await session.invocations('settings_set'), saved, JSON.stringify(result));
      assert.deepEqual((await testView(page)).text, [text, 'ok']);
    });
  }
});

test('a test that hears nothing listens again until two minutes have passed, then stops with its note', async () => {
  await withPage('/settings.html#microphone', { bridge: settingsBridge(), clock: true }, async (session) => {
    const { page } = session;
    await page.clock.runFor(1000);
    await revealed(page);
    await startTest(session);
    const none = 'Nothing heard yet. Check that your microphone is on and keep talking.';

    await session.emit('micfind-result', { status: 'none' });
    assert.deepEqual(await testView(page), { meter: true, button: ['Listening…', true], text: [none, 'none'] });
    // Passes are spaced a second apart; a failed start counts as a pass that heard nothing.
    await session.answer('mic_find_start', { error: 'no finder' });
    await page.clock.runFor(1000);
    await waitCalls(page, 'mic_find_start', 2);
    await session.answer('mic_find_start', { value: null });
    await page.clock.runFor(1000);
    await waitCalls(page, 'mic_find_start', 3);

    await page.clock.runFor(60000);
    await session.emit('micfind-result', { status: 'none' });
    await page.clock.runFor(1000);
    await waitCalls(page, 'mic_find_start', 4);
    assert.equal((await testView(page)).meter, true);

    await page.clock.runFor(60000);
    await session.emit('micfind-result', { status: 'none' });
    await page.clock.runFor(5000);
    assert.equal(await calls(session, 'mic_find_start'), 4);
    assert.deepEqual(await testView(page), { meter: false, button: ['Test', false], text: [none, 'none'] });
    assert.equal(await calls(session, 'mic_find_stop'), 0);
  });
});

test('leaving the page or hiding the window stops the finder at once and clears the test', async () => {
  await withPage('/settings.html#microphone', { bridge: settingsBridge() }, async (session) => {
    const { page } = session;
    await revealed(page);
    await startTest(session);
    await page.click('a[data-page="shortcuts"]');
    await waitCalls(page, 'mic_find_stop', 1);
    await page.click('a[data-page="microphone"]');
    await page.waitForFunction(() => !document.getElementById('page-microphone').hidden);
    assert.deepEqual(await testView(page), { meter: false, button: ['Test', false], text: ['', null] });
    // A late result of the stopped search changes nothing.
    await session.emit('micfind-result', { id: HEADSET.id, status: 'found' });
    assert.deepEqual(await session.invocations('settings_set'), []);

    await startTest(session, 2);
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await waitCalls(page, 'mic_find_stop', 2);
    assert.deepEqual(await testView(page), { meter: false, button: ['Test', false], text: ['', null] });
  });
});

test('arriving for a microphone check runs exactly one test; later status reads start none', async () => {
  await withPage('/settings.html#microphone-check', { bridge: settingsBridge() }, async (session) => {
    const { page } = session;
    await revealed(page);
    await waitCalls(page, 'mic_find_start', 1);
    await session.emit('mic-problem', null);
    await waitCalls(page, 'mic_info', 2);
    await waitCalls(page, 'mic_list', 3);
    await page.click('a[data-page="general"]');
    await page.click('a[data-page="microphone"]');
    await waitCalls(page, 'mic_list', 4);
    assert.equal(await calls(session, 'mic_find_start'), 1);
    assert.equal(await calls(session, 'mic_find_stop'), 1);
  });
});

test('a pick in the menu is saved and starts a test', async () => {
  await withPage('/settings.html#microphone', { bridge: settingsBridge({ settings_set: { value: SETTINGS } }) }, async (session) => {
    const { page } = session;
    await revealed(page);
    await page.waitForFunction(() => document.querySelectorAll('#mic-picker .qrb-langdd-opt').length === 2);
    await page.click('#mic-picker .qrb-langdd-btn');
    await page.click(`#mic-picker [data-value="${HEADSET.id}"]`);
    await waitCalls(page, 'mic_find_start', 1);
    assert.deepEqual(await session.invocations('settings_set'), [{ patch: { mic: { id: HEADSET.id, label: 'Headset' } } }]);
    assert.equal((await testView(page)).meter, true);
  });
});
