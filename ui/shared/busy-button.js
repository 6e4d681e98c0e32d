// A button that runs a command is busy meanwhile: marked and disabled until the command
// settles, whatever its outcome.
export const whileBusy = async (button, work) => {
  button.classList.add('is-loading');
  button.disabled = true;
  try {
    return await work();
  } finally {
    button.classList.remove('is-loading');
    button.disabled = false;
  }
};
