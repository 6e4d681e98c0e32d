// The setup's language step: the language the user dictates in, never guessed. The system's
// own language is offered second as a one-click suggestion; the pick is stored at once.
import { invoke } from './shared/bridge.js';
import { enhanceLangSelect } from './shared/dictation-lang-dropdown.js';
import {
  STYLE_LANGUAGES, UNKNOWN_LANG, UNKNOWN_LANG_LABEL, pickStyleLanguage,
} from './shared/style-languages.js';

export const mountLang = (wizard) => {
  const select = document.getElementById('lang-select');
  const menuCue = document.getElementById('lang-menu');
  const continueButton = document.getElementById('lang-continue');

  const suggested = pickStyleLanguage(navigator.languages || [navigator.language]);
  const ordered = [
    ...STYLE_LANGUAGES.filter((language) => language.code === suggested),
    ...STYLE_LANGUAGES.filter((language) => language.code !== suggested),
  ];
  select.append(new Option(UNKNOWN_LANG_LABEL, UNKNOWN_LANG), ...ordered.map(({ name, code }) => new Option(name, code)));
  enhanceLangSelect(select);

  const drawCues = () => {
    const unset = select.value === UNKNOWN_LANG;
    menuCue.classList.toggle('cue', unset);
    continueButton.classList.toggle('cue', !unset);
  };

  const stored = () => wizard.info().language || UNKNOWN_LANG;

  select.addEventListener('change', async () => {
    try {
      const settings = await invoke('settings_set', { patch: { language: select.value } });
      wizard.setInfo({ ...wizard.info(), language: settings.language });
    } catch {
      select.value = stored();
      select.dispatchEvent(new Event('qrb-refresh'));
    }
    drawCues();
  });

  return {
    enter: () => {
      select.value = stored();
      select.dispatchEvent(new Event('qrb-refresh'));
      drawCues();
    },
  };
};
