// Which account pictures a page shows: photos on Google's user-content host only, matched
// on the parsed host name with a dot boundary, asked for at a sharp size.
import assert from 'node:assert/strict';
import test from 'node:test';

import { pictureAddress, sharpPhoto } from '../../../ui/account-picture.js';

test('a picture is shown only from a host under googleusercontent.com over https', () => {
  const cases = [
    ['https://lh3.googleusercontent.com/a/ada', 'https://lh3.googleusercontent.com/a/ada'],
    ['https://LH3.GoogleUserContent.COM/a/ada', 'https://lh3.googleusercontent.com/a/ada'],
    ['https://a.b.googleusercontent.com/x', 'https://a.b.googleusercontent.com/x'],
    ['https://lh3.googleusercontent.com./a/ada', null],
    ['https://googleusercontent.com/a/ada', null],
    ['https://evilgoogleusercontent.com/a/ada', null],
    ['https://lh3.googleusercontent.com.evil.example/a', null],
    ['https://evil.example/lh3.googleusercontent.com/a', null],
    ['https://evil.example/?h=.googleusercontent.com/', null],
    ['https://lh3.googleusercontent.com@evil.example/a', null],
    ['https://user@lh3.googleusercontent.com/a', null],
    ['https://lh3.googleusercontent.com:8443/a', null],
    ['http://lh3.googleusercontent.com/a/ada', null],
    ['javascript:alert(1)//.googleusercontent.com/', null],
    ['data:image/png;base64,AAAA', null],
    ['//lh3.googleusercontent.com/a/ada', null],
    ['lh3.googleusercontent.com/a/ada', null],
    ['https://xn--80ak6aa92e.googleusercontent.com/a', 'https://xn--80ak6aa92e.googleusercontent.com/a'],
    ['https://lh3.googleusercontent.com', 'https://lh3.googleusercontent.com/'],
    ['', null],
    [null, null],
    [42, null],
  ];
  for (const [given, shown] of cases) assert.equal(pictureAddress(given), shown, String(given));
});

test('a size suffix becomes 256 px cropped; other addresses stay as they are', () => {
  const cases = [
    ['https://lh3.googleusercontent.com/a/ada=s96-c', 'https://lh3.googleusercontent.com/a/ada=s256-c'],
    ['https://lh3.googleusercontent.com/a/ada=s96', 'https://lh3.googleusercontent.com/a/ada=s256-c'],
    ['https://lh3.googleusercontent.com/a/ada=s1024-c', 'https://lh3.googleusercontent.com/a/ada=s256-c'],
    ['https://lh3.googleusercontent.com/a/ada=w96', 'https://lh3.googleusercontent.com/a/ada=w96'],
    ['https://lh3.googleusercontent.com/a/ada=s96-c/more', 'https://lh3.googleusercontent.com/a/ada=s96-c/more'],
  ];
  for (const [given, sharp] of cases) {
    assert.equal(sharpPhoto(given), sharp, given);
    assert.equal(pictureAddress(given), sharp, given);
  }
});
