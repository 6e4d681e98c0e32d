// The Account page and the account card in the menu foot: the dictation time left, the plan
// and its upgrades, sign-in by e-mail code or through the browser, and the signed-in account.
// The account is never kept: it is asked for whenever it is shown and drawn from the answer.
import { formatRenewal } from './account-dates.js';
import { pictureChoice, showPicture } from './shared/account-picture.js';
import { invoke } from './shared/bridge.js';
import { whileBusy } from './shared/busy-button.js';
import { mountSignIn } from './shared/signin.js';
import { fill as fillText, lang, t } from './shared/texts.js';

const byId = (id) => document.getElementById(id);

const VIEWS = ['loading', 'signedout', 'sent', 'google', 'signedin'];
const SIGN_IN_UNDER_WAY = ['sent', 'google'];
const LOW_PERCENT = 20;
const GLYPH_OF_STATE = { unlimited: 'unlimited', blocked: 'blocked', service_disabled: 'paused' };

const percentFormat = new Intl.NumberFormat(lang(), { style: 'percent', maximumFractionDigits: 0 });

let lastUser = null;
let lastQuota = null;
let accountView = 'loading';
let pendingLoad = null;
let loadAgain = false;

// ---- Pieces of the drawing ----

const stateOf = (quota) => (quota && typeof quota.state === 'string' ? quota.state : '');

// The share of time left, 0 to 100; anything that is not a number counts as none left.
const percentOf = (quota) => {
  const value = quota.percent_remaining;
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
};

// Paid wins over the free month.
const planOf = (user, quota) => {
  const source = quota ? quota.unlimited_source : undefined;
  if ((user && user.plan === 'unlimited') || source === 'subscription') return ['plan-unlimited', 'plan.unlimited'];
  if ((user && user.free_month_state === 'active') || source === 'free_month') return ['plan-freemonth', 'plan.freeMonth'];
  return ['plan-free', 'plan.free'];
};

const drawBadge = (badge, user, quota) => {
  const [kind, key] = planOf(user, quota);
  badge.className = `plan-badge ${kind}`;
  badge.textContent = t(key);
};

// Shows one glyph of a group (or none) in place of the percent.
const showGlyph = (holder, name) => {
  for (const glyph of holder.querySelectorAll('[data-glyph]')) glyph.hidden = glyph.dataset.glyph !== name;
};

// A bar: its fill, its warning classes, the percent or a glyph.
const drawBar = ({ fill, percent, glyphs }, quota) => {
  const state = stateOf(quota);
  fill.classList.remove('low', 'exhausted');
  const glyph = GLYPH_OF_STATE[state];
  if (glyph) {
    fill.style.width = '100%';
    fill.classList.toggle('exhausted', state !== 'unlimited');
    percent.textContent = '';
    showGlyph(glyphs, glyph);
    return;
  }
  const pct = percentOf(quota);
  fill.style.width = `${pct}%`;
  fill.classList.toggle('low', pct > 0 && pct <= LOW_PERCENT);
  fill.classList.toggle('exhausted', pct === 0);
  percent.textContent = percentFormat.format(pct / 100);
  showGlyph(glyphs, null);
};

const labelled = (key, className) => {
  const label = document.createElement('span');
  label.className = className;
  label.textContent = t(key);
  return label;
};

const dateOf = (value) => formatRenewal(value, lang());

// The line under an unlimited plan: when the free month ends, or when the subscription
// renews or runs out.
const renewalLine = (element, user, quota) => {
  const account = user || {};
  if (quota.unlimited_source === 'free_month') {
    const date = dateOf(account.free_month_expires_at);
    const label = labelled('plan.freeMonthLabel', 'renews-freemonth');
    if (date) fillText(element, 'plan.freeMonthEnds', { label, date });
    else element.replaceChildren(label);
    return;
  }
  const date = dateOf(account.stripe_current_period_end);
  if (!date) element.textContent = t('plan.unlimitedPlan');
  else if (account.stripe_cancel_at_period_end === true) {
    fillText(element, 'plan.canceledUntil', { label: labelled('plan.canceledLabel', 'renews-canceled'), date });
  } else {
    fillText(element, 'plan.renewsOn', { label: labelled('plan.renewsLabel', 'renews-active'), date });
  }
};

const timeBlock = {
  block: byId('account-time'),
  bar: { fill: byId('quota-fill'), percent: byId('quota-percent'), glyphs: byId('quota-glyphs') },
  line: byId('quota-line'),
};

const renderQuota = () => {
  const quota = lastQuota;
  const state = stateOf(quota);
  timeBlock.block.hidden = !quota || state === 'no_device';
  if (timeBlock.block.hidden) return;
  drawBar(timeBlock.bar, quota);
  const { line } = timeBlock;
  if (state === 'unlimited') renewalLine(line, lastUser, quota);
  else if (state === 'blocked') line.textContent = t('plan.blocked');
  else if (state === 'service_disabled') line.textContent = t('plan.paused');
  else {
    const date = dateOf(quota.cycle_renews_at);
    line.textContent = date ? t('plan.freeRenews', { date }) : '';
  }
};

// ---- Upgrades ----

const billing = {
  box: byId('billing'),
  freeMonth: byId('offer-free-month'),
  confirm: byId('free-month-confirm'),
  unlimited: byId('get-unlimited'),
  status: byId('billing-status'),
};

const offersHidden = (quota) => {
  const state = stateOf(quota);
  return !lastUser || !quota || state === 'no_device' || state === 'blocked' || state === 'service_disabled'
    || (state === 'unlimited' && quota.unlimited_source === 'subscription');
};

const setUnlimitedPrimary = (primary) => {
  billing.unlimited.classList.toggle('billing-btn--primary', primary);
  billing.unlimited.classList.toggle('billing-btn--secondary', !primary);
};

const renderBilling = () => {
  const quota = lastQuota;
  billing.confirm.hidden = true;
  billing.box.hidden = offersHidden(quota);
  if (billing.box.hidden) return;
  billing.box.classList.remove('is-quiet', 'is-urgent');
  const state = stateOf(quota);
  if (state === 'unlimited') {
    billing.freeMonth.hidden = true;
    setUnlimitedPrimary(true);
    return;
  }
  billing.box.classList.toggle('is-urgent', state === 'out_of_quota_signed_in' || state === 'out_of_quota_anon');
  const available = (lastUser.free_month_state || 'available') === 'available' && quota.free_month_enabled !== false;
  billing.freeMonth.hidden = !available;
  setUnlimitedPrimary(!available);
};

export const setBillingStatus = (text, isError = false) => {
  billing.status.textContent = text;
  billing.status.className = isError ? 'billing-status err' : 'billing-status';
  billing.status.hidden = text === '';
};

// ---- The sign-in hook ----

const calloutTitle = byId('callout-title');
const calloutText = byId('callout-text');

// Never promises a free month that cannot be had.
const applyCallouts = () => {
  const quota = lastQuota || {};
  let keys = ['popup.signin.freeMonthTitle', 'popup.signin.text'];
  if (quota.free_month_used === true || quota.free_month_enabled === false) {
    keys = ['popup.signin.moreFreeTitle', 'popup.signin.moreFreeText'];
  } else if (quota.state === 'out_of_quota_anon') {
    keys = ['popup.signin.outTitle', 'popup.signin.text'];
  }
  calloutTitle.textContent = t(keys[0]);
  calloutText.textContent = t(keys[1]);
  byId('side-card-title').textContent = t(keys[0]);
};

// ---- The signed-in account ----

const picture = byId('account-picture');

const showAccountProfile = (user) => {
  const email = typeof user.email === 'string' ? user.email : '';
  const name = typeof user.name === 'string' ? user.name.trim() : '';
  const nameLine = byId('account-name');
  nameLine.textContent = name;
  nameLine.hidden = name === '' || name === email;
  showPicture(picture, pictureChoice({ email, picture: user.picture_url }), (shown) => {
    picture.hidden = !shown;
    if (!shown) picture.removeAttribute('src');
  });
};

// ---- The account card in the menu foot ----

const sideCard = {
  card: byId('side-card'),
  signedOut: byId('side-card-out'),
  signedIn: byId('side-card-in'),
  badge: byId('side-plan'),
  meter: byId('side-meter'),
  bar: { fill: byId('side-fill'), percent: byId('side-percent'), glyphs: byId('side-glyphs') },
};

const renderSideCard = () => {
  sideCard.card.hidden = accountView === 'loading';
  const signedIn = accountView === 'signedin';
  sideCard.signedOut.hidden = signedIn;
  sideCard.signedIn.hidden = !signedIn;
  if (!signedIn) return;
  drawBadge(sideCard.badge, lastUser, lastQuota);
  const noBar = !lastQuota || stateOf(lastQuota) === 'no_device';
  sideCard.meter.hidden = noBar;
  if (!noBar) drawBar(sideCard.bar, lastQuota);
  else {
    sideCard.bar.percent.textContent = '';
    showGlyph(sideCard.bar.glyphs, null);
  }
};

// ---- Views ----

const setAccountView = (view) => {
  accountView = view;
  for (const name of VIEWS) byId(`account-${name}`).hidden = name !== view;
  renderSideCard();
};

const renderAccount = () => {
  applyCallouts();
  renderQuota();
  renderBilling();
  if (lastUser) {
    byId('account-email').textContent = typeof lastUser.email === 'string' ? lastUser.email : '';
    showAccountProfile(lastUser);
    drawBadge(byId('plan-badge'), lastUser, lastQuota);
    byId('manage-button').hidden = lastUser.has_stripe_customer !== true;
    byId('admin-link').hidden = lastUser.is_admin !== true;
  }
  renderSideCard();
};

const loadOnce = async () => {
  try {
    const snapshot = await invoke('account_load');
    lastUser = (snapshot && snapshot.user) || null;
    lastQuota = (snapshot && snapshot.quota) || null;
    if (billing.status.classList.contains('err')) setBillingStatus('');
    if (!SIGN_IN_UNDER_WAY.includes(accountView)) setAccountView(lastUser ? 'signedin' : 'signedout');
    renderAccount();
  } catch (error) {
    setBillingStatus(String(error), true);
    if (accountView === 'loading') {
      applyCallouts();
      setAccountView('signedout');
    }
  }
};

// One load at a time: a load asked for while one is on its way shares its answer. After a
// sign-in, a sign-out or a new plan (`afterChange`) the answer must be newer than the change,
// so such a load runs again once the one on its way is done.
export const loadAccount = ({ afterChange = false } = {}) => {
  if (pendingLoad) {
    if (afterChange) loadAgain = true;
    return pendingLoad;
  }
  pendingLoad = (async () => {
    do {
      loadAgain = false;
      await loadOnce();
    } while (loadAgain);
  })().finally(() => {
    pendingLoad = null;
  });
  return pendingLoad;
};

// The next drawing comes from the account loaded now; the current view stays until then.
const reloadFromScratch = () => {
  accountView = 'loading';
  return loadAccount({ afterChange: true });
};

// ---- Sign-in ----

const errorLines = { email: byId('email-error'), code: byId('code-error') };

// The views of a sign-in; the account drawn afterwards is loaded anew. An accepted code keeps
// its view until then, the browser's answer shows the loading view at once.
const signInViews = {
  showError: (line, text) => {
    errorLines[line].textContent = text;
    errorLines[line].hidden = text === '';
  },
  codeSent: (email) => {
    byId('sent-email').textContent = email;
    setAccountView('sent');
  },
  googleWaiting: () => setAccountView('google'),
  googleFailed: () => setAccountView('signedout'),
  signedIn: (user, way) => {
    if (way === 'google') {
      setAccountView('loading');
      loadAccount({ afterChange: true });
    } else {
      reloadFromScratch();
    }
  },
};

// ---- Signed-in actions and upgrades ----

// Runs a command that opens a page in the browser and tells the outcome in the status line.
const openInBrowser = (button, command, doneKey) => whileBusy(button, () => invoke(command))
  .then(() => setBillingStatus(t(doneKey)), (error) => setBillingStatus(String(error), true));

const signOut = async (button) => {
  await whileBusy(button, () => invoke('sign_out')).catch(() => {});
  reloadFromScratch();
};

const startFreeMonth = async (button) => {
  try {
    await whileBusy(button, () => invoke('free_month_start'));
  } catch (error) {
    setBillingStatus(String(error), true);
    return;
  }
  setBillingStatus('');
  loadAccount({ afterChange: true });
};

const openFreeMonthConfirm = () => {
  billing.freeMonth.hidden = true;
  billing.confirm.hidden = false;
  byId('free-month-start').focus();
};

const onClick = (id, handler) => {
  const element = byId(id);
  element.addEventListener('click', (event) => handler(element, event));
};

export const mountAccountPage = () => {
  mountSignIn({
    emailForm: byId('email-form'),
    emailField: byId('email-input'),
    sendButton: byId('send-code'),
    codeForm: byId('code-form'),
    codeField: byId('code-input'),
    verifyButton: byId('verify-code'),
    googleButton: byId('google-button'),
    cancelButton: byId('google-cancel'),
  }, signInViews);
  onClick('different-email', () => setAccountView('signedout'));
  onClick('sign-out-button', signOut);
  onClick('manage-button', (button) => openInBrowser(button, 'open_portal', 'desktop.billing.portalOpened'));
  onClick('admin-link', (link, event) => {
    event.preventDefault();
    invoke('open_admin').catch(() => {});
  });
  onClick('free-month-button', openFreeMonthConfirm);
  onClick('free-month-cancel', renderBilling);
  onClick('free-month-start', startFreeMonth);
  onClick('get-unlimited', (button) => openInBrowser(button, 'open_checkout', 'desktop.billing.checkoutOpened'));
  setAccountView('loading');
};
