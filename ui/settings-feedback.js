// The Feedback page: a rating, a message or both, sent to the service through the program.
import { invoke } from './shared/bridge.js';
import { whileBusy } from './shared/busy-button.js';
import { t } from './shared/texts.js';

const byId = (id) => document.getElementById(id);

const form = byId('feedback-form');
const message = byId('feedback-message');
const status = byId('feedback-status');
const thanks = byId('feedback-thanks');

const chosenRating = () => {
  const chosen = form.querySelector('input[name="rating"]:checked');
  return chosen ? chosen.value : null;
};

const send = async (event) => {
  event.preventDefault();
  const text = message.value.trim();
  const rating = chosenRating();
  if (text === '' && rating === null) {
    status.textContent = t('feedback.empty');
    return;
  }
  status.textContent = '';
  try {
    await whileBusy(byId('feedback-send'), () => invoke('send_feedback', { message: text, rating }));
  } catch (error) {
    // What was typed and chosen stays for another try.
    status.textContent = String(error);
    return;
  }
  form.hidden = true;
  thanks.hidden = false;
};

const again = () => {
  form.reset();
  status.textContent = '';
  form.hidden = false;
  thanks.hidden = true;
};

export const mountFeedbackPage = () => {
  form.addEventListener('submit', send);
  byId('feedback-again').addEventListener('click', again);
};
