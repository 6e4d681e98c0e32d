// ESLint over the page scripts (run from the source folder: `eslint --config this ui`): a few
// rules that catch real mistakes, and the one way page modules reach the program and the texts.

// The browser's globals that the page scripts use; the language's own come with ecmaVersion.
const BROWSER = [
  'console', 'document', 'Element', 'Event', 'getComputedStyle', 'history', 'HTMLImageElement', 'location',
  'navigator', 'Node', 'Option', 'performance', 'requestAnimationFrame', 'ResizeObserver', 'setTimeout', 'URL',
  'window',
];

const RULES = {
  'no-undef': 'error',
  'no-unused-vars': 'error',
  'no-var': 'error',
  'prefer-const': 'error',
  eqeqeq: 'error',
  'no-eval': 'error',
  'no-implied-eval': 'error',
  'no-new-func': 'error',
};

// Page modules import shared/bridge.js and shared/texts.js in place of reading these globals.
const THROUGH_MODULES = {
  selector: "MemberExpression[object.name=/^(globalThis|window)$/][property.name=/^(qrbBridge|qrbI18n|__QRB__)$/]",
  message: 'Page modules reach the bridge through shared/bridge.js and the texts through shared/texts.js.',
};

const globals = (names) => Object.fromEntries(names.map((name) => [name, 'readonly']));

export default [
  {
    files: ['ui/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals(BROWSER) },
    rules: { ...RULES, 'no-restricted-syntax': ['error', THROUGH_MODULES] },
  },
  {
    // The doors themselves.
    files: ['ui/shared/bridge.js', 'ui/shared/texts.js'],
    rules: { 'no-restricted-syntax': 'off' },
  },
  {
    // The classic scripts that publish the page globals, loaded before the modules.
    files: ['ui/i18n.js', 'ui/frame.js'],
    languageOptions: { sourceType: 'script' },
    rules: { 'no-restricted-syntax': 'off' },
  },
];
