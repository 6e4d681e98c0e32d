// The picture of a signed-in account: the Google photo when its address is on Google's
// user-content image host, else the identicon of the e-mail; a photo that fails falls back once.
import { identiconUrl } from './identicon.js';

const PICTURE_DOMAIN = 'googleusercontent.com';
const HOST_NAME = /^[a-z0-9.-]+$/;
const SIZE_SUFFIX = /=s\d+(-c)?$/;

// The photo asked for at 256 px, cropped square: a trailing "=s96" or "=s96-c" becomes "=s256-c".
export const sharpPhoto = (address) => address.replace(SIZE_SUFFIX, '=s256-c');

// The parsed host must be a name under the picture domain, with a dot boundary: the page
// policy admits pictures from there only, and "evilgoogleusercontent.com" is someone else.
const onPictureHost = (url) => url.protocol === 'https:' && url.username === '' && url.password === ''
  && url.port === '' && HOST_NAME.test(url.hostname) && url.hostname.endsWith(`.${PICTURE_DOMAIN}`);

// The address to show for `pictureUrl`, or null when it may not be shown.
export const pictureAddress = (pictureUrl) => {
  if (typeof pictureUrl !== 'string' || pictureUrl === '') return null;
  let url;
  try {
    url = new URL(pictureUrl);
  } catch {
    return null;
  }
  return onPictureHost(url) ? sharpPhoto(url.href) : null;
};

export const pictureChoice = ({ email, picture }) => {
  const fallback = email ? identiconUrl(email) : null;
  return { wanted: pictureAddress(picture) || fallback, fallback };
};

// Loads the choice into `image`: `onShown(true)` once a picture is shown, `onShown(false)`
// when none can be.
export const showPicture = (image, choice, onShown) => {
  const tried = new Set();
  const load = (address) => {
    tried.add(address);
    image.onload = () => onShown(true);
    image.onerror = () => {
      if (choice.fallback && !tried.has(choice.fallback)) load(choice.fallback);
      else onShown(false);
    };
    if (image.getAttribute('src') !== address) image.src = address;
    else if (image.complete && image.naturalWidth > 0) onShown(true);
  };
  if (choice.wanted) load(choice.wanted);
  else onShown(false);
};
