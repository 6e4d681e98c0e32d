// The Language page: the language sent with each dictation, chosen from the page's own
// menu and written at once; the page and its menu entry invite setting it while unset.
import { currentSettings, onSettings, save } from './settings-store.js';
import { enhanceLangSelect } from './shared/dictation-lang-dropdown.js';
import { STYLE_LANGUAGES, UNKNOWN_LANG, UNKNOWN_LANG_LABEL, styleLangName } from './shared/style-languages.js';
import { t } from './shared/texts.js';

const select = document.getElementById('language-select');
const status = document.getElementById('language-status');
const hint = document.getElementById('language-hint');
const cue = document.getElementById('language-cue');
const navDot = document.getElementById('nav-dot-language');

const renderLanguage = (settings) => {
  const value = (settings && settings.language) || UNKNOWN_LANG;
  const set = value !== UNKNOWN_LANG;
  select.value = value;
  select.dispatchEvent(new Event('qrb-refresh'));
  cue.hidden = set;
  navDot.hidden = set;
  status.dataset.state = set ? 'set' : 'unset';
  status.textContent = set ? styleLangName(value) : t('popup.lang.notSet');
  hint.textContent = set
    ? t('settings.language.hintSet', { language: styleLangName(value) })
    : t('settings.language.hintUnset');
};

export const mountLanguagePage = () => {
  select.append(new Option(UNKNOWN_LANG_LABEL, UNKNOWN_LANG),
    ...STYLE_LANGUAGES.map((language) => new Option(language.name, language.code)));
  enhanceLangSelect(select);
  onSettings(renderLanguage);
  select.addEventListener('change', () => {
    save({ language: select.value }).catch(() => {}).finally(() => renderLanguage(currentSettings()));
  });
};
