// The setup's last screen: where the program's tray icon lives on this desktop, ringed in
// gold, or how to get a tray where the desktop shows none.
import { t } from './shared/texts.js';

const byId = (id) => document.getElementById(id);

// The first that holds chooses the picture; the ring class places the ring on the icon.
const TRAY_PICTURES = [
  { when: (info) => info.desktop === 'gnome' && info.top_bar === true, picture: 'images/tray-gnome.png', ring: 'ring-gnome', caption: 'desktop.setup.ready.topBar' },
  { when: (info) => info.desktop === 'cinnamon', picture: 'images/tray-cinnamon.png', ring: 'ring-cinnamon', caption: 'desktop.setup.ready.tray' },
  { when: () => true, picture: 'images/tray-kde.png', ring: 'ring-kde', caption: 'desktop.setup.ready.tray' },
];

const INSTALL_COMMANDS = {
  fedora: 'sudo dnf install gnome-shell-extension-appindicator',
  debian: 'sudo apt install gnome-shell-extension-appindicator',
  arch: 'sudo pacman -S gnome-shell-extension-appindicator',
  suse: 'sudo zypper install gnome-shell-extension-appindicator',
};

export const mountReady = (wizard) => {
  const shot = byId('ready-shot');
  const picture = byId('ready-picture');
  const ring = byId('ready-ring');
  const caption = byId('ready-caption');
  const noTray = byId('ready-no-tray');
  const install = byId('ready-install');

  const drawTray = (info) => {
    const { picture: address, ring: place, caption: key } = TRAY_PICTURES.find((entry) => entry.when(info));
    shot.classList.remove('missing');
    ring.className = `ring ${place}`;
    if (picture.getAttribute('src') !== address) picture.src = address;
    picture.alt = t(key);
    caption.textContent = t(key);
  };

  const drawNoTray = (info) => {
    noTray.textContent = t(info.tray_pending ? 'desktop.setup.ready.trayPending' : 'desktop.setup.ready.noTray');
    const command = INSTALL_COMMANDS[info.distro];
    install.textContent = command || t('desktop.setup.ready.addExtension');
    install.classList.toggle('is-text', !command);
    install.hidden = info.tray_pending === true;
  };

  byId('ready-finish').addEventListener('click', () => wizard.finish('close'));

  return {
    enter: () => {
      const info = wizard.info();
      const tray = info.tray !== false;
      shot.hidden = !tray;
      caption.hidden = !tray;
      noTray.hidden = tray;
      install.hidden = true;
      if (tray) drawTray(info);
      else drawNoTray(info);
    },
  };
};
