// The Startup page: the switch shows what will happen at the next login, as the program
// reports it, and falls back to the stored choice when the program cannot tell.
import { currentSettings, onSettings, save } from './settings-store.js';
import { invoke } from './shared/bridge.js';

const control = document.getElementById('startup-switch');
const blocked = document.getElementById('startup-blocked');

const storedState = () => ({ on: currentSettings() !== null && currentSettings().start_at_login === true, blocked: false });

const renderStartup = async () => {
  const state = await invoke('startup_state').catch(storedState);
  control.setAttribute('aria-checked', String(state.on === true));
  blocked.hidden = state.blocked !== true;
};

export const mountStartupPage = () => {
  onSettings(renderStartup);
  control.addEventListener('click', async () => {
    const on = control.getAttribute('aria-checked') !== 'true';
    control.setAttribute('aria-checked', String(on));
    await save({ start_at_login: on }).catch(() => {});
    await renderStartup();
  });
};
