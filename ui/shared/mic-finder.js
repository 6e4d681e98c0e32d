// Which listed microphone a stored choice means.

// The identifier that always means Automatic (the system's default) in the menu.
export const DEFAULT_ID = 'default';

// The microphone with the choice's id; else, for a choice with a label, the first one with
// that label; else none (Automatic).
export const matchMic = (choice, mics) => {
  if (!choice || !Array.isArray(mics) || mics.length === 0) return null;
  const byId = mics.find((mic) => mic.id === choice.id);
  if (byId) return byId;
  if (!choice.label) return null;
  return mics.find((mic) => mic.label && mic.label === choice.label) || null;
};
