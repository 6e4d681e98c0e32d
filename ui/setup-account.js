// The setup's account step: sign in with Google through the browser or with a code sent by
// e-mail, or skip; a signed-in account shows its name and picture.
import { setState, stateOf } from './setup-view.js';
import { pictureChoice, showPicture } from './shared/account-picture.js';
import { invoke } from './shared/bridge.js';
import { drawGoogleMarks } from './shared/google-mark.js';
import { t } from './shared/texts.js';

const byId = (id) => document.getElementById(id);

// The program's text of a failure, exactly as it came.
const failureText = (error) => String(error && error.message !== undefined ? error.message : error);

export const mountAccount = (wizard) => {
  const section = byId('step-account');
  const errorLine = byId('account-error');
  const emailField = byId('account-email');
  const codeField = byId('account-code');
  const sendButton = byId('account-send');
  const verifyButton = byId('account-verify');
  const picture = byId('account-picture');
  const check = byId('account-check');
  let hookQuota = null;
  let requestId = null;

  const setError = (text) => {
    errorLine.textContent = text;
    errorLine.hidden = !text;
  };

  const applyHook = () => {
    const freeMonth = hookQuota && hookQuota.free_month_enabled === true && hookQuota.free_month_used !== true;
    byId('account-hook').textContent = t(freeMonth ? 'desktop.setup.acct.hookFreeMonth' : 'desktop.setup.acct.hookMore');
  };

  const showSignedIn = ({ email, name, picture: address }) => {
    const mail = email ? String(email) : '';
    const shownName = name ? String(name).trim() : '';
    const nameLine = byId('account-name');
    nameLine.textContent = shownName && shownName !== mail ? shownName : '';
    nameLine.hidden = !nameLine.textContent;
    byId('account-email-line').textContent = mail;
    const tile = byId('account-tile');
    showPicture(picture, pictureChoice({ email: mail, picture: address }), (shown) => {
      picture.hidden = !shown;
      check.hidden = shown;
      tile.classList.toggle('has-pic', shown);
    });
    setState(section, 'done');
  };

  const signedInAs = (user) => showSignedIn({
    email: user && user.email, name: user && user.name, picture: user && user.picture_url,
  });

  const signInFailed = (error) => {
    const text = failureText(error);
    setState(section, 'choose');
    if (text !== 'cancelled') setError(text);
  };

  byId('account-google').addEventListener('click', () => {
    setError('');
    setState(section, 'google');
    invoke('google_sign_in').then(signedInAs, signInFailed);
  });
  byId('account-cancel').addEventListener('click', () => invoke('google_cancel').catch(() => {}));

  byId('account-email-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    setError('');
    sendButton.disabled = true;
    const email = emailField.value.trim();
    try {
      requestId = await invoke('email_code_start', { email });
      byId('account-code-line').textContent = t('desktop.setup.acct.codeSentTo', { email });
      codeField.value = '';
      setState(section, 'code');
      codeField.focus();
    } catch (error) {
      setError(failureText(error));
    } finally {
      sendButton.disabled = false;
    }
  });

  byId('account-code-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    setError('');
    verifyButton.disabled = true;
    try {
      signedInAs(await invoke('email_code_verify', { requestId, code: codeField.value.replace(/\s+/g, '') }));
    } catch (error) {
      setError(failureText(error));
    } finally {
      verifyButton.disabled = false;
    }
  });

  drawGoogleMarks(section);
  byId('account-code-line').textContent = t('desktop.setup.acct.codeSub');
  applyHook();
  invoke('account_load').then((account) => {
    hookQuota = account && account.quota;
    applyHook();
  }, () => {});

  return {
    enter: () => {
      setError('');
      applyHook();
      const info = wizard.info();
      if (info.signed_in) showSignedIn(info);
      else if (!['google', 'code'].includes(stateOf(section))) setState(section, 'choose');
    },
  };
};
