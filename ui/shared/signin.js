// The sign-in block's controller (signin.css is its look), as both pages offer it: a code sent
// by e-mail and typed into the page, or Google through the browser. The controller runs the
// program's commands, keeps the request between the two e-mail steps and tells the page what
// to draw; the page owns its views.
import { invoke } from './bridge.js';
import { whileBusy } from './busy-button.js';

// google_sign_in fails with this text when the person cancelled: nothing to show.
const CANCELLED = 'cancelled';

// fields: the e-mail form and field with the send button, the code form and field with the
// sign-in button, the Google button and the Cancel of the browser wait.
// page: showError(line, text) with line "email" or "code" ("" hides it); codeSent(email);
// googleWaiting(); googleFailed() (back to the choices); signedIn(user, way) with way "code"
// or "google".
export const mountSignIn = (fields, page) => {
  const { emailForm, emailField, sendButton, codeForm, codeField, verifyButton, googleButton, cancelButton } = fields;
  let requestId = '';

  emailForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const email = emailField.value.trim();
    page.showError('email', '');
    try {
      requestId = String(await whileBusy(sendButton, () => invoke('email_code_start', { email })));
    } catch (error) {
      page.showError('email', String(error));
      return;
    }
    codeField.value = '';
    page.showError('code', '');
    page.codeSent(email);
    codeField.focus();
  });

  codeForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    page.showError('code', '');
    const code = codeField.value.replace(/\s/g, '');
    let user;
    try {
      user = await whileBusy(verifyButton, () => invoke('email_code_verify', { requestId, code }));
    } catch (error) {
      page.showError('code', String(error));
      return;
    }
    page.signedIn(user, 'code');
  });

  googleButton.addEventListener('click', async () => {
    page.showError('email', '');
    page.googleWaiting();
    let user;
    try {
      user = await invoke('google_sign_in');
    } catch (error) {
      page.googleFailed();
      const text = String(error);
      if (text !== CANCELLED) page.showError('email', text);
      return;
    }
    page.signedIn(user, 'google');
  });

  cancelButton.addEventListener('click', () => invoke('google_cancel').catch(() => {}));
};
