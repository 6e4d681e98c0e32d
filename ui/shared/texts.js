// The page texts as every page module reaches them: the page object `qrbI18n` that i18n.js
// publishes, read at each call. A module run where the page has no texts still works: `t`
// gives "", `say` the English words, `lang` English.
const texts = () => globalThis.qrbI18n;

// The message for a dotted key in the interface language, placeholders filled; "" when missing.
export const t = (key, args) => (texts() ? texts().t(key, args) : '');

// The message, or `english` where there is none.
export const say = (key, english, args) => t(key, args) || english;

// Puts a message into an element as text; document nodes among the arguments stay live nodes.
export const fill = (element, key, args) => texts().fill(element, key, args);

// Fills every element of the page that names its message in its markup.
export const apply = (root) => texts().apply(root);

// The locale of the texts, for numbers, dates and names.
export const lang = () => (texts() ? texts().lang : 'en');
