// The Account page and the account card of the menu: what the program's account answer
// shows, sign-in by e-mail code and through the browser, the upgrades and the account's
// actions, and when the account is asked for again.
import assert from 'node:assert/strict';
import test from 'node:test';

import { withPage } from '../harness/pages.mjs';
import { SIGNED_OUT, revealed, settingsBridge } from '../harness/settings-answers.mjs';

const ADA = Object.freeze({ email: 'ada@example.com', name: 'Ada Lovelace', picture_url: null });
const signedIn = (user = {}, quota = {}) => ({
  user: { ...ADA, ...user }, quota: { state: 'signed_in', percent_remaining: 80, ...quota },
});

const calls = (page, command) => page.evaluate((name) => window.__qrbFake.record.messages
  .filter((message) => message.kind === 'invoke' && message.command === name).map((message) => message.args), command);
const waitCalls = (page, command, count) => page.waitForFunction(([name, wanted]) => window.__qrbFake.record.messages
  .filter((message) => message.kind === 'invoke' && message.command === name).length === wanted, [command, count]);
const waitView = (page, view) => page.waitForFunction((id) => !document.getElementById(id).hidden, `account-${view}`);
const visibleViews = (page) => page.evaluate(() => ['loading', 'signedout', 'sent', 'google', 'signedin']
  .filter((view) => !document.getElementById(`account-${view}`).hidden));
const textOf = (page, id) => page.evaluate((name) => {
  const element = document.getElementById(name);
  return element.hidden ? null : element.textContent;
}, id);

// Everything the time block, the offers and the side card show.
const accountView = (page) => page.evaluate(() => {
  const byId = (id) => document.getElementById(id);
  const shownIn = (root) => root.closest('[hidden]') === null;
  const glyph = (id) => {
    const shown = Array.from(byId(id).querySelectorAll('[data-glyph]')).filter((element) => !element.hidden);
    return shown.map((element) => element.dataset.glyph).join('') || null;
  };
  const fill = (id) => [byId(id).style.width, ...['low', 'exhausted'].filter((name) => byId(id).classList.contains(name))];
  const billing = byId('billing');
  const unlimited = byId('get-unlimited');
  return {
    time: shownIn(byId('account-time')) ? {
      percent: byId('quota-percent').textContent, glyph: glyph('quota-glyphs'), fill: fill('quota-fill'),
      line: byId('quota-line').textContent,
    } : null,
    offers: billing.hidden ? null : {
      freeMonth: !byId('offer-free-month').hidden,
      unlimited: unlimited.classList.contains('billing-btn--primary') ? 'primary' : 'secondary',
      urgent: billing.classList.contains('is-urgent'),
    },
    callout: byId('callout-title').textContent,
    side: byId('side-card').hidden ? null : (byId('side-card-in').hidden
      ? { title: byId('side-card-title').textContent }
      : {
        badge: [byId('side-plan').className, byId('side-plan').textContent],
        percent: byId('side-percent').textContent, glyph: glyph('side-glyphs'),
        bar: byId('side-meter').hidden ? null : fill('side-fill'),
      }),
  };
});

const askForCode = async (page, address = 'ada@example.com') => {
  await page.fill('#email-input', address);
  await page.click('#send-code');
};

const opened = async (answer, body, options = {}) => {
  const bridge = settingsBridge({ account_load: { value: answer }, ...options.bridge });
  await withPage('/settings.html#account', { ...options, bridge }, async (session) => {
    await revealed(session.page);
    await body(session);
  });
};

test('signed out: the time left, the sign-in block and the card that invites signing in', async () => {
  await opened(SIGNED_OUT, async ({ page }) => {
    assert.deepEqual(await visibleViews(page), ['signedout']);
    assert.deepEqual(await accountView(page), {
      time: { percent: '100%', glyph: null, fill: ['100%'], line: '' },
      offers: null,
      callout: 'Sign in for a free month of Unlimited',
      side: { title: 'Sign in for a free month of Unlimited' },
    });
    assert.equal(await page.evaluate(() => document.querySelector('#side-card .side-card-signin').textContent), 'Sign in');
    await page.click('a[data-page="general"]');
    await page.waitForFunction(() => !document.getElementById('page-general').hidden);
    await page.click('#side-card');
    await waitView(page, 'signedout');
    assert.equal(await page.evaluate(() => location.hash), '#account');
    await waitCalls(page, 'account_load', 2);
  });
});

test('the time block, the offers and the card follow the quota and the plan', async () => {
  const cases = [
    ['20 % left is low', signedIn({}, { percent_remaining: 20 }), {
      time: { percent: '20%', glyph: null, fill: ['20%', 'low'], line: '' },
      offers: { freeMonth: true, unlimited: 'secondary', urgent: false },
      callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-free', 'Free'], percent: '20%', glyph: null, bar: ['20%', 'low'] },
    }],
    ['21 % is not low', signedIn({}, { percent_remaining: 21.4 }), {
      time: { percent: '21%', glyph: null, fill: ['21.4%'], line: '' },
      offers: { freeMonth: true, unlimited: 'secondary', urgent: false },
      callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-free', 'Free'], percent: '21%', glyph: null, bar: ['21.4%'] },
    }],
    ['out of time', signedIn({}, { state: 'out_of_quota_signed_in', percent_remaining: 0 }), {
      time: { percent: '0%', glyph: null, fill: ['0%', 'exhausted'], line: '' },
      offers: { freeMonth: true, unlimited: 'secondary', urgent: true },
      callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-free', 'Free'], percent: '0%', glyph: null, bar: ['0%', 'exhausted'] },
    }],
    ['a percent that is not a number counts as none', signedIn({}, { percent_remaining: '37' }), {
      time: { percent: '0%', glyph: null, fill: ['0%', 'exhausted'], line: '' },
      offers: { freeMonth: true, unlimited: 'secondary', urgent: false },
      callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-free', 'Free'], percent: '0%', glyph: null, bar: ['0%', 'exhausted'] },
    }],
    ['an unknown device', signedIn({}, { state: 'no_device' }), {
      time: null, offers: null, callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-free', 'Free'], percent: '', glyph: null, bar: null },
    }],
    ['unlimited by subscription', signedIn({ plan: 'unlimited' }, { state: 'unlimited', unlimited_source: 'subscription' }), {
      time: { percent: '', glyph: 'unlimited', fill: ['100%'], line: 'Unlimited plan' },
      offers: null, callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-unlimited', 'Unlimited'], percent: '', glyph: 'unlimited', bar: ['100%'] },
    }],
    ['unlimited by the free month', signedIn({ free_month_state: 'active' }, { state: 'unlimited', unlimited_source: 'free_month' }), {
      time: { percent: '', glyph: 'unlimited', fill: ['100%'], line: 'Free month' },
      offers: { freeMonth: false, unlimited: 'primary', urgent: false },
      callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-freemonth', 'Free month'], percent: '', glyph: 'unlimited', bar: ['100%'] },
    }],
    ['paid wins over the free month', signedIn({ plan: 'unlimited', free_month_state: 'active' }, { state: 'unlimited', unlimited_source: 'free_month' }), {
      time: { percent: '', glyph: 'unlimited', fill: ['100%'], line: 'Free month' },
      offers: { freeMonth: false, unlimited: 'primary', urgent: false },
      callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-unlimited', 'Unlimited'], percent: '', glyph: 'unlimited', bar: ['100%'] },
    }],
    ['blocked', signedIn({}, { state: 'blocked' }), {
      time: { percent: '', glyph: 'blocked', fill: ['100%', 'exhausted'], line: 'Dictation is blocked for this account.' },
      offers: null, callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-free', 'Free'], percent: '', glyph: 'blocked', bar: ['100%', 'exhausted'] },
    }],
    ['paused', signedIn({}, { state: 'service_disabled' }), {
      time: { percent: '', glyph: 'paused', fill: ['100%', 'exhausted'], line: 'Dictation is paused for now. Please try again later.' },
      offers: null, callout: 'Sign in for a free month of Unlimited',
      side: { badge: ['plan-badge plan-free', 'Free'], percent: '', glyph: 'paused', bar: ['100%', 'exhausted'] },
    }],
    ['no free month to be had', signedIn({}, { free_month_enabled: false }), {
      time: { percent: '80%', glyph: null, fill: ['80%'], line: '' },
      offers: { freeMonth: false, unlimited: 'primary', urgent: false },
      callout: 'Sign in for more free time',
      side: { badge: ['plan-badge plan-free', 'Free'], percent: '80%', glyph: null, bar: ['80%'] },
    }],
    ['the free month used', signedIn({ free_month_state: 'used' }, { free_month_used: true }), {
      time: { percent: '80%', glyph: null, fill: ['80%'], line: '' },
      offers: { freeMonth: false, unlimited: 'primary', urgent: false },
      callout: 'Sign in for more free time',
      side: { badge: ['plan-badge plan-free', 'Free'], percent: '80%', glyph: null, bar: ['80%'] },
    }],
    ['signed out and out of time', { user: null, quota: { state: 'out_of_quota_anon', percent_remaining: 0 } }, {
      time: { percent: '0%', glyph: null, fill: ['0%', 'exhausted'], line: '' },
      offers: null, callout: 'You are out of free time',
      side: { title: 'You are out of free time' },
    }],
    ['no quota at all', { user: null, quota: null }, {
      time: null, offers: null, callout: 'Sign in for a free month of Unlimited',
      side: { title: 'Sign in for a free month of Unlimited' },
    }],
  ];
  await opened(SIGNED_OUT, async (session) => {
    const { page } = session;
    for (const [name, answer, expected] of cases) {
      await session.answer('account_load', { value: answer });
      const before = (await calls(page, 'account_load')).length;
      await session.emit('quota-changed', null);
      await waitCalls(page, 'account_load', before + 1);
      await waitView(page, answer.user ? 'signedin' : 'signedout');
      assert.deepEqual(await accountView(page), expected, name);
    }
  });
});

test('renewal dates: the calendar day in the user\'s zone, the year only for another year', async () => {
  const cases = [
    [signedIn({}, { cycle_renews_at: '2026-03-15' }), 'Free time renews on Mar 15'],
    [signedIn({}, { cycle_renews_at: '2027-02-01' }), 'Free time renews on Feb 1, 2027'],
    [signedIn({}, { cycle_renews_at: Date.UTC(2026, 6, 4, 18) }), 'Free time renews on Jul 4'],
    [signedIn({}, { cycle_renews_at: 'soon' }), ''],
    [signedIn({ stripe_current_period_end: '2026-02-01' }, { state: 'unlimited', unlimited_source: 'subscription' }),
      'Active: renews on Feb 1'],
    [signedIn({ stripe_current_period_end: '2026-02-01', stripe_cancel_at_period_end: true },
      { state: 'unlimited', unlimited_source: 'subscription' }), 'Canceled: unlimited until Feb 1'],
    [signedIn({ free_month_expires_at: '2026-02-04T12:00:00Z' }, { state: 'unlimited', unlimited_source: 'free_month' }),
      'Free month ends on Feb 4'],
  ];
  const options = { clock: true, timezone: 'America/Los_Angeles' };
  await withPage('/settings.html#account', { ...options, bridge: settingsBridge() }, async (session) => {
    const { page } = session;
    await waitCalls(page, 'account_load', 1);
    for (const [answer, line] of cases) {
      await session.answer('account_load', { value: answer });
      const before = (await calls(page, 'account_load')).length;
      await session.emit('quota-changed', null);
      await waitCalls(page, 'account_load', before + 1);
      await page.waitForFunction((wanted) => document.getElementById('quota-line').textContent === wanted, line)
        .catch(() => {});
      assert.equal(await textOf(page, 'quota-line'), line, JSON.stringify(answer));
    }
    // The labels are elements of their own, never markup from the text.
    const label = await page.evaluate(() => [document.querySelector('#quota-line span').className,
      document.querySelector('#quota-line span').textContent]);
    assert.deepEqual(label, ['renews-freemonth', 'Free month']);
  });
});

test('sign-in by e-mail code: the code goes without blanks and the signed-in account shows', async () => {
  const bridge = {
    email_code_start: { value: 'email-request-1' },
    email_code_verify: { value: ADA },
  };
  await opened(SIGNED_OUT, async (session) => {
    const { page } = session;
    await askForCode(page, '  ada@example.com ');
    await waitView(page, 'sent');
    assert.deepEqual(await calls(page, 'email_code_start'), [{ email: 'ada@example.com' }]);
    assert.equal(await page.locator('#account-sent .callout-text').textContent(), 'We sent a sign-in code to ada@example.com.');
    assert.equal(await textOf(page, 'sent-email'), 'ada@example.com');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'code-input');

    await session.answer('account_load', { value: signedIn({ picture_url: 'https://elsewhere.example/ada.png' }) });
    await page.keyboard.type('424 242');
    await page.keyboard.press('Enter');
    await waitView(page, 'signedin');
    assert.deepEqual(await calls(page, 'email_code_verify'), [{ requestId: 'email-request-1', code: '424242' }]);
    assert.deepEqual(await visibleViews(page), ['signedin']);
    const shown = await page.evaluate(() => ({
      name: document.getElementById('account-name').textContent,
      email: document.getElementById('account-email').textContent,
      badge: document.getElementById('plan-badge').textContent,
      manage: !document.getElementById('manage-button').hidden,
      admin: !document.getElementById('admin-link').hidden,
    }));
    assert.deepEqual(shown, { name: 'Ada Lovelace', email: 'ada@example.com', badge: 'Free', manage: false, admin: false });
  }, { bridge });
});

test('sign-in errors are shown where they happened; a different e-mail keeps the typed address', async () => {
  const bridge = { email_code_start: { error: 'That address does not look right' } };
  await opened(SIGNED_OUT, async (session) => {
    const { page } = session;
    await askForCode(page);
    await page.waitForFunction(() => !document.getElementById('email-error').hidden);
    assert.equal(await textOf(page, 'email-error'), 'That address does not look right');
    assert.deepEqual(await visibleViews(page), ['signedout']);

    await session.answer('email_code_start', { value: 'request-2' });
    await session.answer('email_code_verify', { error: '<b>That code is not right</b>' });
    await page.click('#send-code');
    await waitView(page, 'sent');
    assert.equal(await textOf(page, 'email-error'), null);
    await page.fill('#code-input', '111111');
    await page.click('#verify-code');
    await page.waitForFunction(() => !document.getElementById('code-error').hidden);
    assert.equal(await textOf(page, 'code-error'), '<b>That code is not right</b>');
    assert.deepEqual(await visibleViews(page), ['sent']);
    assert.equal((await calls(page, 'account_load')).length, 1);

    await page.click('#different-email');
    await waitView(page, 'signedout');
    assert.equal(await page.inputValue('#email-input'), 'ada@example.com');
  }, { bridge });
});

test('a button is busy while its command runs', async () => {
  const bridge = { email_code_start: { hold: true } };
  await opened(SIGNED_OUT, async (session) => {
    const { page } = session;
    const busy = () => page.evaluate(() => {
      const button = document.getElementById('send-code');
      return [button.classList.contains('is-loading'), button.disabled];
    });
    await askForCode(page);
    await waitCalls(page, 'email_code_start', 1);
    assert.deepEqual(await busy(), [true, true]);
    await session.release('email_code_start', { error: 'no network' });
    await page.waitForFunction(() => !document.getElementById('email-error').hidden);
    assert.deepEqual(await busy(), [false, false]);
  }, { bridge });
});

test('Google sign-in: waiting on the browser, cancelled without a word, failed with the text, done', async () => {
  const bridge = { google_sign_in: { hold: true }, google_cancel: { value: null } };
  await opened(SIGNED_OUT, async (session) => {
    const { page } = session;
    await page.click('#google-button');
    await waitView(page, 'google');
    assert.deepEqual(await visibleViews(page), ['google']);
    await page.click('#google-cancel');
    await waitCalls(page, 'google_cancel', 1);
    await session.release('google_sign_in', { error: 'cancelled' });
    await waitView(page, 'signedout');
    assert.equal(await textOf(page, 'email-error'), null);

    await page.click('#google-button');
    await waitCalls(page, 'google_sign_in', 2);
    await session.release('google_sign_in', { error: 'Could not open your browser: no browser' });
    await waitView(page, 'signedout');
    assert.equal(await textOf(page, 'email-error'), 'Could not open your browser: no browser');

    await session.answer('account_load', { value: signedIn() });
    await page.click('#google-button');
    await waitView(page, 'google');
    assert.equal(await textOf(page, 'email-error'), null);
    await session.release('google_sign_in', { value: ADA });
    await waitView(page, 'signedin');
    assert.equal((await calls(page, 'account_load')).length, 2);
  }, { bridge });
});

test('a reload while a sign-in is under way keeps its view', async () => {
  const bridge = { email_code_start: { value: 'request-3' } };
  await opened(SIGNED_OUT, async (session) => {
    const { page } = session;
    await askForCode(page);
    await waitView(page, 'sent');
    await session.answer('account_load', { value: { user: null, quota: { state: 'anonymous', percent_remaining: 40 } } });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitCalls(page, 'account_load', 2);
    await page.waitForFunction(() => document.getElementById('quota-percent').textContent === '40%');
    assert.deepEqual(await visibleViews(page), ['sent']);
  }, { bridge });
});

test('a sign-in that ends while an older load is on its way is shown once that load is done', async () => {
  const bridge = { email_code_start: { value: 'request-4' }, email_code_verify: { value: ADA } };
  await opened(SIGNED_OUT, async (session) => {
    const { page } = session;
    await askForCode(page);
    await waitView(page, 'sent');
    await session.answer('account_load', { hold: true });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitCalls(page, 'account_load', 2);
    await page.fill('#code-input', '424242');
    await page.click('#verify-code');
    await waitCalls(page, 'email_code_verify', 1);
    await session.answer('account_load', { value: signedIn() });
    // The older answer, from before the sign-in, comes last.
    await session.release('account_load', { value: SIGNED_OUT });
    await waitView(page, 'signedin');
    assert.equal((await calls(page, 'account_load')).length, 3);
  }, { bridge });
});

test('the picture: Google photos sharp, the identicon in place of others and of a photo that fails', async () => {
  await withPage('/settings.html#account', { bridge: settingsBridge({ account_load: { hold: true } }) }, async (session) => {
    const { page } = session;
    let served = 0;
    await session.context.route('https://lh3.googleusercontent.com/a/ada=s256-c', (route) => {
      served += 1;
      return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>' });
    });
    const picture = () => page.evaluate(() => {
      const image = document.getElementById('account-picture');
      const src = image.getAttribute('src');
      return { shown: !image.hidden, src: src && src.startsWith('data:image/svg+xml') ? 'identicon' : src };
    });
    let first = true;
    const load = async (user) => {
      if (first) {
        first = false;
        await session.release('account_load', { value: signedIn(user) });
      } else {
        const before = (await calls(page, 'account_load')).length;
        await session.answer('account_load', { value: signedIn(user) });
        await session.emit('quota-changed', null);
        await waitCalls(page, 'account_load', before + 1);
      }
      await waitView(page, 'signedin');
    };
    const cases = [
      [{ picture_url: 'https://lh3.googleusercontent.com/a/ada=s96-c' }, 'https://lh3.googleusercontent.com/a/ada=s256-c'],
      [{ picture_url: 'https://lh4.googleusercontent.com/a/missing' }, 'identicon'],
      [{ picture_url: 'https://evilgoogleusercontent.com/a/ada' }, 'identicon'],
      [{ picture_url: 'https://lh3.googleusercontent.com.evil.example/a/ada' }, 'identicon'],
      [{ picture_url: 'http://lh3.googleusercontent.com/a/ada' }, 'identicon'],
      [{ picture_url: null }, 'identicon'],
    ];
    await waitCalls(page, 'account_load', 1);
    for (const [user, src] of cases) {
      await load(user);
      await page.waitForFunction((wanted) => {
        const image = document.getElementById('account-picture');
        const now = image.getAttribute('src') || '';
        return !image.hidden && (wanted === 'identicon' ? now.startsWith('data:') : now === wanted);
      }, src).catch(() => {});
      assert.deepEqual(await picture(), { shown: true, src }, JSON.stringify(user));
    }
    assert.equal(served, 1);

    await load({ email: null, picture_url: 'https://lh4.googleusercontent.com/a/missing' });
    await page.waitForFunction(() => document.getElementById('account-picture').hidden);
    await load({ email: '', picture_url: null });
    assert.deepEqual(await picture(), { shown: false, src: null });
    // The photo that does not load, tried once for each account that named it.
    session.expectConsoleErrors(['Failed to load resource: net::ERR_FAILED', 'Failed to load resource: net::ERR_FAILED']);
  });
});

test('names from the service are text; a name equal to the e-mail is not shown twice', async () => {
  await opened(signedIn({ name: '<img src=x id=injected>' }), async (session) => {
    const { page } = session;
    await waitView(page, 'signedin');
    assert.equal(await textOf(page, 'account-name'), '<img src=x id=injected>');
    assert.equal(await page.evaluate(() => document.getElementById('injected')), null);
    await session.answer('account_load', { value: signedIn({ name: ' ada@example.com ' }) });
    await session.emit('quota-changed', null);
    await page.waitForFunction(() => document.getElementById('account-name').hidden);
  });
});

test('the free month: confirmed in place, started, or told why not', async () => {
  const bridge = { free_month_start: { error: 'The free month is not available' } };
  await opened(signedIn(), async (session) => {
    const { page } = session;
    await page.click('#free-month-button');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('offer-free-month').hidden,
      document.getElementById('free-month-confirm').hidden, document.activeElement.id]), [true, false, 'free-month-start']);
    await page.click('#free-month-cancel');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('offer-free-month').hidden,
      document.getElementById('free-month-confirm').hidden]), [false, true]);

    await page.click('#free-month-button');
    await page.click('#free-month-start');
    await page.waitForFunction(() => !document.getElementById('billing-status').hidden);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('billing-status').className,
      document.getElementById('billing-status').textContent]), ['billing-status err', 'The free month is not available']);

    await session.answer('free_month_start', { value: { free_month_state: 'active' } });
    await session.answer('account_load', { value: signedIn({ free_month_state: 'active' }, { state: 'unlimited', unlimited_source: 'free_month' }) });
    await page.click('#free-month-start');
    await page.waitForFunction(() => document.getElementById('plan-badge').textContent === 'Free month');
    assert.equal(await textOf(page, 'billing-status'), null);
    assert.deepEqual(await calls(page, 'free_month_start'), [{}, {}]);
  }, { bridge });
});

test('checkout and the billing portal open in the browser and say so; Admin asks the program', async () => {
  const bridge = { open_checkout: { value: null }, open_portal: { error: 'No billing account' }, open_admin: { value: null } };
  await opened(signedIn({ has_stripe_customer: true, is_admin: true }), async (session) => {
    const { page } = session;
    const status = () => page.evaluate(() => [document.getElementById('billing-status').className,
      document.getElementById('billing-status').textContent]);
    await page.click('#get-unlimited');
    await waitCalls(page, 'open_checkout', 1);
    await page.waitForFunction(() => !document.getElementById('billing-status').hidden);
    assert.deepEqual(await status(), ['billing-status', 'The checkout page opened in your browser.']);
    await page.click('#manage-button');
    await page.waitForFunction(() => document.getElementById('billing-status').classList.contains('err'));
    assert.deepEqual(await status(), ['billing-status err', 'No billing account']);
    await page.click('#admin-link');
    await waitCalls(page, 'open_admin', 1);
    assert.equal(await page.evaluate(() => location.hash), '#account');
  }, { bridge });
});

test('signing out reloads the account, also when the service did not answer', async () => {
  const bridge = { sign_out: { error: 'Could not reach Quorbell.' } };
  await opened(signedIn(), async (session) => {
    const { page } = session;
    await waitView(page, 'signedin');
    await session.answer('account_load', { value: SIGNED_OUT });
    await page.click('#sign-out-button');
    await waitView(page, 'signedout');
    assert.deepEqual(await calls(page, 'sign_out'), [{}]);
    assert.equal((await calls(page, 'account_load')).length, 2);
  }, { bridge });
});

test('a failed first load is told in the status line and offers the sign-in', async () => {
  const bridge = settingsBridge({ account_load: { error: 'Could not reach Quorbell.' } });
  await withPage('/settings.html', { bridge }, async (session) => {
    const { page } = session;
    await revealed(page);
    await waitView(page, 'signedout');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('billing-status').className,
      document.getElementById('billing-status').textContent]), ['billing-status err', 'Could not reach Quorbell.']);
    assert.equal(await textOf(page, 'callout-title'), 'Sign in for a free month of Unlimited');
    await session.answer('account_load', { value: SIGNED_OUT });
    await session.emit('quota-changed', null);
    await page.waitForFunction(() => document.getElementById('billing-status').hidden);
  });
});

test('the account is asked for again only while its page is in front and no setup is open', async () => {
  await withPage('/settings.html', { bridge: settingsBridge(), reducedMotion: true }, async (session) => {
    const { page } = session;
    await revealed(page);
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const loads = async () => (await calls(page, 'account_load')).length;
    await waitCalls(page, 'account_load', 1);
    await focus();
    await waitCalls(page, 'account_load', 2);
    await session.emit('quota-changed', null);
    await waitCalls(page, 'account_load', 3);
    await session.emit('navigate', 'account');
    await waitCalls(page, 'account_load', 4);

    // A load starts at once when it starts at all: the count right after tells.
    await page.click('a[data-page="general"]');
    await page.waitForFunction(() => !document.getElementById('page-general').hidden);
    await focus();
    await session.emit('quota-changed', null);
    assert.equal(await loads(), 4);
    await session.emit('navigate', 'account');
    await waitCalls(page, 'account_load', 5);

    await session.emit('navigate', 'setup');
    await page.waitForFunction(() => document.documentElement.classList.contains('setup-open'));
    await focus();
    await session.emit('quota-changed', null);
    assert.equal(await loads(), 5);
    await session.emit('navigate', 'account');
    await page.waitForFunction(() => !document.querySelector('iframe.setup-layer'));
    assert.ok(await loads() >= 6);
    assert.deepEqual((await session.record()).listeners.map((listener) => listener.event).sort(),
      ['navigate', 'quota-changed', 'settings-changed']);
  });
});

test('a slow account answer holds the first reveal 700 ms at most; a quick one reveals at once', async () => {
  const slow = settingsBridge({ account_load: { hold: true } });
  await withPage('/settings.html', { bridge: slow, clock: true }, async (session) => {
    const { page } = session;
    await waitCalls(page, 'account_load', 1);
    await page.clock.runFor(600);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('page-hidden')), true);
    await page.clock.runFor(150);
    await revealed(page);
    assert.deepEqual(await visibleViews(page), ['loading']);
    assert.equal(await page.evaluate(() => document.getElementById('side-card').hidden), true);
    await session.release('account_load', { value: SIGNED_OUT });
    await waitView(page, 'signedout');
  });
  const quick = settingsBridge({ account_load: { hold: true } });
  await withPage('/settings.html', { bridge: quick, clock: true }, async (session) => {
    const { page } = session;
    await waitCalls(page, 'account_load', 1);
    await page.clock.runFor(100);
    await session.release('account_load', { value: SIGNED_OUT });
    await page.clock.runFor(50);
    await revealed(page);
  });
});
