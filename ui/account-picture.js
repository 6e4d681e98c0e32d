// Which account picture a page may show: only a photo on Google's user-content image host,
// asked for at a size that stays sharp on high-resolution screens.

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
