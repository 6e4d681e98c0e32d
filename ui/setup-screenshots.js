// The screenshots of the setup: a picture that cannot be loaded hides its frame, and every
// gold ring on a picture gets its pointer.
import { reserveHeight } from './setup-states.js';
import { glyph } from './shared/glyphs.js';

const POINTER_PATH = 'M4 2l14 11.5-6.3.9 3.6 7.2-2.6 1.3-3.6-7.2L4 20z';

const pointer = () => {
  const arrow = glyph(POINTER_PATH, '0 0 24 24');
  arrow.setAttribute('class', 'ring-pointer');
  return arrow;
};

// A screenshot that cannot be loaded hides its frame; every ring gets its pointer; a picture
// that loads inside a shown step has its step measured again.
export const prepareScreenshots = (root) => {
  for (const ring of root.querySelectorAll('.shot .ring')) ring.append(pointer());
  for (const picture of root.querySelectorAll('img.real')) {
    const frame = picture.closest('.shot');
    picture.addEventListener('error', () => frame.classList.add('missing'));
    if (picture.getAttribute('src') && picture.complete && picture.naturalWidth === 0) frame.classList.add('missing');
  }
  root.addEventListener('load', (event) => {
    if (!(event.target instanceof HTMLImageElement)) return;
    const section = event.target.closest('.step');
    if (section && !section.hidden) reserveHeight(section);
  }, true);
};
