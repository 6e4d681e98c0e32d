// The page texts: picks the interface language the way the program does, looks messages
// up along the language chain and puts them into elements as text, never as markup.
// Publishes the frozen page object `qrbI18n` {t, fill, apply, lang}.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(globalThis, 'qrbI18n')) return;

  const data = globalThis.QRB_I18N_DATA || {};
  const languages = Array.isArray(data.languages) ? data.languages : [];
  const catalogs = data.catalogs || { en: {} };
  const codes = languages.map((language) => language.code);
  const has = (code) => codes.includes(code);

  // One tag of the environment to a catalogue code, or null when it decides nothing.
  const matchTag = (raw) => {
    const tag = String(raw).split('.')[0].replace('_', '-');
    if (!tag || tag === 'C' || tag === 'POSIX') return null;
    const exact = codes.find((code) => code.toLowerCase() === tag.toLowerCase());
    if (exact) return exact;
    const dash = tag.indexOf('-');
    const base = (dash < 0 ? tag : tag.slice(0, dash)).toLowerCase();
    const region = dash < 0 ? '' : tag.slice(dash + 1);
    if (base === 'es' && region && region.toUpperCase() !== 'ES' && has('es-419')) return 'es-419';
    if (base === 'pt' && has('pt-BR') && has('pt-PT')) return region ? 'pt-PT' : 'pt-BR';
    if (has(base)) return base;
    if (base === 'en') return 'en';
    return null;
  };

  const resolve = (tags) => {
    for (const tag of tags) {
      const code = matchTag(tag);
      if (code) return code;
    }
    return 'en';
  };

  const environmentTags = () => {
    const chosen = globalThis.QRB_UI_LANG;
    if (typeof chosen === 'string' && chosen !== '') return [chosen];
    const nav = globalThis.navigator || {};
    if (Array.isArray(nav.languages) && nav.languages.length) return nav.languages;
    return nav.language ? [nav.language] : [];
  };

  const picked = resolve(environmentTags());
  const chain = [picked];
  const parent = (languages.find((language) => language.code === picked) || {}).variantOf;
  if (parent) chain.push(parent);
  if (!chain.includes('en')) chain.push('en');

  const flatKey = (key) => String(key).replace(/\./g, '_');
  const lookup = (flat) => {
    for (const code of chain) {
      const text = (catalogs[code] || {})[flat];
      if (typeof text === 'string' && text !== '') return text;
    }
    return null;
  };

  const LANG = lookup('meta_locale') || 'en';

  let pluralRules = null;
  let numberFormat = null;
  const pluralCategory = (count) => {
    if (!pluralRules) pluralRules = new Intl.PluralRules(LANG);
    return pluralRules.select(count);
  };
  const formatNumber = (count) => {
    if (!numberFormat) numberFormat = new Intl.NumberFormat(LANG);
    return numberFormat.format(count);
  };

  const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
  const hasCount = (args) => typeof args.count === 'number';

  const message = (key, args) => {
    let flat = flatKey(key);
    if (hasCount(args)) {
      const plural = `${flat}__${pluralCategory(args.count)}`;
      flat = lookup(plural) !== null ? plural : `${flat}__other`;
    }
    const text = lookup(flat);
    if (text === null) console.error(`Quorbell interface text: no string for "${key}"`);
    return text;
  };

  const substitute = (text, args) => text.replace(PLACEHOLDER, (whole, name) => {
    if (name === 'count' && hasCount(args)) return formatNumber(args.count);
    return Object.prototype.hasOwnProperty.call(args, name) ? String(args[name]) : whole;
  });

  const t = (key, args = {}) => {
    const text = message(key, args || {});
    return text === null ? '' : substitute(text, args || {});
  };

  const isNode = (value) => typeof Node !== 'undefined' && value instanceof Node;

  const fill = (element, key, args = {}) => {
    const nodes = new Map();
    const values = {};
    for (const [name, value] of Object.entries(args || {})) {
      if (isNode(value)) nodes.set(name, value);
      else values[name] = value;
    }
    const text = t(key, values);
    for (const child of Array.from(element.children)) {
      const slot = child.getAttribute('data-i18n-slot');
      if (slot && !nodes.has(slot)) nodes.set(slot, child);
    }
    if (nodes.size === 0) {
      element.textContent = text;
      return;
    }
    const parts = [];
    let last = 0;
    for (const match of text.matchAll(PLACEHOLDER)) {
      if (match.index > last) parts.push(document.createTextNode(text.slice(last, match.index)));
      const node = nodes.get(match[1]);
      parts.push(node || document.createTextNode(match[0]));
      last = match.index + match[0].length;
    }
    if (last < text.length) parts.push(document.createTextNode(text.slice(last)));
    element.replaceChildren(...parts);
  };

  // "title: some.key; aria-label: other.key" to [[name, key], ...]
  const attributePairs = (spec) => String(spec).split(';')
    .map((pair) => pair.split(':').map((part) => part.trim()))
    .filter((pair) => pair.length === 2 && pair[0] && pair[1]);

  const apply = (root = document) => {
    for (const element of root.querySelectorAll('[data-i18n]')) fill(element, element.getAttribute('data-i18n'));
    for (const element of root.querySelectorAll('[data-i18n-attr]')) {
      for (const [name, key] of attributePairs(element.getAttribute('data-i18n-attr'))) {
        element.setAttribute(name, t(key));
      }
    }
    if (root === document) document.documentElement.setAttribute('lang', LANG);
  };

  Object.defineProperty(globalThis, 'qrbI18n', {
    value: Object.freeze({ t, fill, apply, lang: LANG }),
    enumerable: true,
  });
})();
