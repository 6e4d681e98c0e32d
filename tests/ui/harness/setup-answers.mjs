// The program's answers for the setup wizard, as the tests' starting point.
export const SETUP_INFO = Object.freeze({
  desktop: 'gnome', distro: 'debian', done: false, email: null, gnome_shortcut: true, kde_shortcut: false,
  language: 'unknown', mac_major: 0, mac_trusted: true, name: null, packaged: false, picture: null,
  session: 'wayland', shortcut: 'Ctrl+Space', signed_in: false, system: 'Linux', top_bar: true, tray: true,
  tray_pending: false, tray_shown: true,
});

export const MICS = Object.freeze([
  { id: 'PulseAudio:desk', label: 'Desk mic', isDefault: true },
  { id: 'PulseAudio:headset', label: 'Headset', isDefault: false },
]);

// The wizard's commands answered, with `info` over SETUP_INFO and `answers` added or replacing.
export const setupBridge = (info = {}, answers = {}) => ({
  window_mode: { value: null },
  setup_info: { value: { ...SETUP_INFO, ...info } },
  setup_finish: { value: null },
  mic_check_start: { value: null },
  mic_check_stop: { value: null },
  mic_list: { value: MICS },
  mic_find_start: { value: null },
  mic_find_stop: { value: null },
  settings_get: { value: { language: 'unknown', mic: null } },
  settings_set: { value: { language: 'fr', mic: null } },
  account_load: { value: { quota: { free_month_enabled: true, free_month_used: false }, user: null } },
  google_sign_in: { hold: true },
  google_cancel: { value: null },
  email_code_start: { value: 'request-1' },
  email_code_verify: { value: { email: 'ada@example.com', name: 'Ada Lovelace', picture_url: null } },
  ...answers,
});

export const wizardStep = (page) => page.evaluate(() => document.documentElement.getAttribute('data-wizard-step'));

export const waitStep = (page, step) => page.waitForFunction(
  (name) => document.documentElement.getAttribute('data-wizard-step') === name
    && !document.getElementById(`step-${name}`).hidden, step);

export const stepState = (page, step) => page.evaluate((name) => document.getElementById(`step-${name}`).dataset.state, step);

export const waitState = (page, step, state) => page.waitForFunction(
  ([name, wanted]) => document.getElementById(`step-${name}`).dataset.state === wanted, [step, state]);

export const WAVE = Object.freeze(Array.from({ length: 32 }, (_, i) => 128 + Math.round(90 * Math.sin(i / 2))));

// The progress line as [label, "current" | "done" | ""].
export const progress = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#progress .progress-step'))
  .map((item) => [item.textContent, item.classList.contains('current') ? 'current' : item.classList.contains('done') ? 'done' : '']));

export const footer = (page) => page.evaluate(() => ({
  back: getComputedStyle(document.getElementById('back')).visibility === 'visible',
  skip: document.getElementById('skip').textContent,
}));

export const clickNext = (page, step) => page.click(`#step-${step} [data-action="next"]:not([hidden])`);
