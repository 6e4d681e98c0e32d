// The setup's tile pictures: the settings page's glyphs where they mean the same, and the
// check mark of a step that worked.
import { GLYPHS } from './settings-icons.js';

export const SETUP_GLYPHS = Object.freeze({
  account: GLYPHS.account,
  language: GLYPHS.language,
  microphone: GLYPHS.microphone,
  check: 'M382-240 154-468l57-57 171 171 367-367 57 57-424 424Z',
});
