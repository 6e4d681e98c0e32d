// The 52 dictation languages (those the transcription service has a punctuation style
// for), their names in the interface language, and the pick from a list of language tags.
import { lang as textsLang, say } from './texts.js';

const ENGLISH_NAMES = [
  ['en', 'English'], ['af', 'Afrikaans'], ['ar', 'Arabic'], ['bn', 'Bengali'], ['bg', 'Bulgarian'],
  ['yue', 'Cantonese'], ['ca', 'Catalan'], ['zh', 'Chinese'], ['hr', 'Croatian'], ['cs', 'Czech'],
  ['da', 'Danish'], ['nl', 'Dutch'], ['et', 'Estonian'], ['fi', 'Finnish'], ['fr', 'French'],
  ['de', 'German'], ['el', 'Greek'], ['gu', 'Gujarati'], ['he', 'Hebrew'], ['hi', 'Hindi'],
  ['hu', 'Hungarian'], ['is', 'Icelandic'], ['id', 'Indonesian'], ['it', 'Italian'], ['ja', 'Japanese'],
  ['kn', 'Kannada'], ['ko', 'Korean'], ['lv', 'Latvian'], ['lt', 'Lithuanian'], ['ms', 'Malay'],
  ['ml', 'Malayalam'], ['mr', 'Marathi'], ['no', 'Norwegian'], ['fa', 'Persian'], ['pl', 'Polish'],
  ['pt', 'Portuguese'], ['pa', 'Punjabi'], ['ro', 'Romanian'], ['ru', 'Russian'], ['sr', 'Serbian'],
  ['sk', 'Slovak'], ['sl', 'Slovenian'], ['es', 'Spanish'], ['sw', 'Swahili'], ['sv', 'Swedish'],
  ['tl', 'Tagalog'], ['ta', 'Tamil'], ['te', 'Telugu'], ['tr', 'Turkish'], ['uk', 'Ukrainian'],
  ['ur', 'Urdu'], ['vi', 'Vietnamese'],
];

export const BROWSER_TAG_ALIASES = Object.freeze({
  nb: 'no', nn: 'no', iw: 'he', fil: 'tl', in: 'id', 'zh-hk': 'yue', 'zh-mo': 'yue',
});

export const UNKNOWN_LANG = 'unknown';

// The names are those of the interface language when the module loads.
const lang = textsLang();

export const UNKNOWN_LANG_LABEL = say('lang.unknown', 'Unknown');

const displayNames = () => {
  try {
    return new Intl.DisplayNames([lang], { type: 'language', fallback: 'none' });
  } catch {
    return null;
  }
};

const localised = () => {
  const english = ENGLISH_NAMES.map(([code, name]) => Object.freeze({ code, name }));
  const names = lang.split('-')[0].toLowerCase() === 'en' ? null : displayNames();
  if (!names) return english;
  const shown = english.map(({ code, name }) => {
    const local = names.of(code);
    return Object.freeze({ code, name: local ? local.charAt(0).toLocaleUpperCase(lang) + local.slice(1) : name });
  });
  const collator = new Intl.Collator(lang);
  return [shown[0], ...shown.slice(1).sort((a, b) => collator.compare(a.name, b.name))];
};

export const STYLE_LANGUAGES = Object.freeze(localised());

const NAMES = new Map(STYLE_LANGUAGES.map(({ code, name }) => [code, name]));

export const styleLangName = (code) => {
  if (!code || code === UNKNOWN_LANG) return UNKNOWN_LANG_LABEL;
  return NAMES.get(code) || code;
};

export const pickStyleLanguage = (tags) => {
  for (const raw of tags || []) {
    const tag = String(raw).toLowerCase().replace('_', '-');
    const base = tag.split('-')[0];
    for (const candidate of [BROWSER_TAG_ALIASES[tag], tag, BROWSER_TAG_ALIASES[base], base]) {
      if (candidate && NAMES.has(candidate)) return candidate;
    }
  }
  return null;
};
