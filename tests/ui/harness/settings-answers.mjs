// The program's answers for the settings window's start, as the tests' starting point.
export const SETTINGS = Object.freeze({
  device_id: '', shortcut: 'Ctrl+Space', cancel_shortcut: 'Escape', copy_to_clipboard: false, language: 'unknown',
  paste_with: 'shift_insert', paste_with_chosen: false, sounds: true, close_hint_shown: false, low_time_warned: '',
  setup_done: true, start_at_login: true, start_at_login_applied: true, tray_shown: true, mic_gains: {},
});

export const APP_INFO = Object.freeze({
  api: 'https://api.quorbell.test', gnome_shortcut: true, kde_shortcut: false, session: 'wayland', system: 'Linux',
  version: '1.4.0',
});

export const MICS = Object.freeze([
  Object.freeze({ id: 'PulseAudio:desk', isDefault: true, label: 'Desk mic' }),
  Object.freeze({ id: 'PulseAudio:headset', isDefault: false, label: 'Headset' }),
]);

export const MIC_INFO = Object.freeze({ found: true, muted: false, name: 'Desk mic', problem: null, volume: 40.0 });

// The account of a computer that has not signed in, with all its free time left.
export const SIGNED_OUT = Object.freeze({ quota: { percent_remaining: 100, state: 'anonymous' }, user: null });

// The start's and the pages' commands answered, with `answers` added or replacing them.
export const settingsBridge = (answers = {}) => ({
  window_mode: { value: null },
  app_info: { value: APP_INFO },
  settings_get: { value: SETTINGS },
  startup_state: { value: { blocked: false, on: true } },
  account_load: { value: SIGNED_OUT },
  open_help: { value: null },
  mic_info: { value: MIC_INFO },
  mic_list: { value: MICS },
  mic_find_start: { value: null },
  mic_find_stop: { value: null },
  ...answers,
});

export const revealed = (page) => page.waitForFunction(() => !document.documentElement.classList.contains('page-hidden'));
