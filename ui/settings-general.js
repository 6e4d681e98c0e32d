// The General page: a switch per setting, written at once; a refused change loads the
// stored settings again, which puts the switch back.
import { loadSettings, onSettings, save } from './settings-store.js';

export const mountGeneralPage = () => {
  const switches = Array.from(document.querySelectorAll('#page-general .switch[data-setting]'));
  onSettings((settings) => {
    for (const control of switches) control.setAttribute('aria-checked', String(settings[control.dataset.setting] === true));
  });
  for (const control of switches) {
    control.addEventListener('click', () => {
      const on = control.getAttribute('aria-checked') !== 'true';
      control.setAttribute('aria-checked', String(on));
      save({ [control.dataset.setting]: on }).catch(() => loadSettings().catch(() => {}));
    });
  }
};
