// The picture of a signed-in account: the Google photo when its address is on Google's
// image host, else the identicon of the e-mail; a photo that fails falls back once.
import { identiconUrl } from './identicon.js';

const GOOGLE_PHOTO = /^https:\/\/[a-z0-9.-]*\.?googleusercontent\.com\//i;

export const isGooglePhoto = (address) => {
  if (typeof address !== 'string' || !GOOGLE_PHOTO.test(address)) return false;
  try {
    const host = new URL(address).hostname.toLowerCase();
    return host === 'googleusercontent.com' || host.endsWith('.googleusercontent.com');
  } catch {
    return false;
  }
};

// A trailing size ("=s96" or "=s96-c") asks for 256 px, sharp on high-resolution screens.
export const sharpPhoto = (address) => address.replace(/=s\d+(-c)?$/, '=s256-c');

export const pictureChoice = ({ email, picture }) => {
  const fallback = email ? identiconUrl(email) : null;
  return { wanted: isGooglePhoto(picture) ? sharpPhoto(picture) : fallback, fallback };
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
