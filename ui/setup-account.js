// The setup's account step: sign in with Google through the browser or with a code sent by
// e-mail, or skip; a signed-in account shows its name and picture.
import { setState, stateOf } from './setup-states.js';
import { pictureChoice, showPicture } from './shared/account-picture.js';
import { invoke } from './shared/bridge.js';
import { drawGoogleMarks } from './shared/google-mark.js';
import { mountSignIn } from './shared/signin.js';
import { t } from './shared/texts.js';

const byId = (id) => document.getElementById(id);

export const mountAccount = (wizard) => {
  const section = byId('step-account');
  const errorLine = byId('account-error');
  const picture = byId('account-picture');
  const check = byId('account-check');
  let hookQuota = null;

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

  // The step has one error line for both e-mail steps and the browser.
  mountSignIn({
    emailForm: byId('account-email-form'),
    emailField: byId('account-email'),
    sendButton: byId('account-send'),
    codeForm: byId('account-code-form'),
    codeField: byId('account-code'),
    verifyButton: byId('account-verify'),
    googleButton: byId('account-google'),
    cancelButton: byId('account-cancel'),
  }, {
    showError: (line, text) => setError(text),
    codeSent: (email) => {
      byId('account-code-line').textContent = t('desktop.setup.acct.codeSentTo', { email });
      setState(section, 'code');
    },
    googleWaiting: () => setState(section, 'google'),
    googleFailed: () => setState(section, 'choose'),
    signedIn: (user) => showSignedIn({
      email: user && user.email, name: user && user.name, picture: user && user.picture_url,
    }),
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
