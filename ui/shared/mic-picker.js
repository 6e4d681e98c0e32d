// The microphone menu: Automatic (the system's default) plus each listed microphone, drawn
// as a downward dropdown whose page owns the value. Reads the list and the choice from a
// source ({list, getChoice, setChoice}) and stores the person's pick through it.
import { enhanceLangSelect } from './dictation-lang-dropdown.js';
import { DEFAULT_ID, matchMic } from './mic-finder.js';
import { say } from './texts.js';

const AUTOMATIC = '';

const option = (value, text) => {
  const element = document.createElement('option');
  element.value = value;
  element.textContent = text;
  return element;
};

const automaticText = (defaultMic) => (defaultMic && defaultMic.label
  ? say('mic.automaticNamed', `Automatic (${defaultMic.label})`, { name: defaultMic.label })
  : say('mic.automatic', 'Automatic'));

const entries = (mics) => {
  const defaultMic = mics.find((mic) => mic.isDefault);
  const rows = [option(AUTOMATIC, automaticText(defaultMic))];
  mics.forEach((mic, index) => {
    if (mic.isDefault) return;
    rows.push(option(mic.id, mic.label || say('mic.unnamed', `Microphone ${index + 1}`, { n: index + 1 })));
  });
  return rows;
};

// The menu value of a microphone identifier: Automatic for none, the default identifier,
// an unlisted identifier and the default microphone.
const menuValue = (id, mics) => {
  if (!id || id === DEFAULT_ID) return AUTOMATIC;
  const mic = mics.find((candidate) => candidate.id === id);
  return !mic || mic.isDefault ? AUTOMATIC : id;
};

export const createMicPicker = ({ container, onPick = () => {}, label = false, source }) => {
  const row = document.createElement('div');
  row.className = 'qb-micpick';
  const menuLabel = say('mic.menuLabel', 'Microphone');
  if (label) {
    const word = document.createElement('span');
    word.className = 'qb-miclabel';
    word.setAttribute('aria-hidden', 'true');
    word.textContent = menuLabel;
    row.append(word);
  }
  const menu = document.createElement('div');
  menu.className = 'qb-micmenu';
  const select = document.createElement('select');
  select.setAttribute('aria-label', menuLabel);
  menu.append(select);
  row.append(menu);
  container.append(row);
  enhanceLangSelect(select, { storageKey: null });

  const picker = {
    mics: [],
    get value() {
      return select.value;
    },
    async refresh(inUseId = null) {
      const mics = [...await source.list()];
      const choice = await source.getChoice();
      const rows = entries(mics);
      const chosen = choice ? matchMic(choice, mics) : null;
      let value;
      if (choice && !chosen && choice.label && !mics.some((mic) => mic.label)) {
        // A list without names cannot show which microphone the choice is: show its saved name.
        rows.push(option(choice.id, choice.label));
        mics.push({ id: choice.id, label: choice.label, isDefault: false });
        value = choice.id;
      } else {
        value = menuValue(inUseId || (chosen && chosen.id), mics);
      }
      select.replaceChildren(...rows);
      select.value = value;
      picker.mics = mics;
      select.dispatchEvent(new Event('qrb-rebuild'));
      return mics;
    },
    show(id) {
      select.value = menuValue(id, picker.mics);
      select.dispatchEvent(new Event('qrb-refresh'));
    },
    destroy() {
      row.remove();
    },
  };

  select.addEventListener('change', async () => {
    const mic = select.value === AUTOMATIC ? null : picker.mics.find((candidate) => candidate.id === select.value);
    const picked = mic ? { id: mic.id, label: mic.label || '' } : null;
    await source.setChoice(picked);
    onPick(mic || null);
  });

  return picker;
};
