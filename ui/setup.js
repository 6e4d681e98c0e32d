// The first-run setup shown over the settings page: for now its title only.
globalThis.qrbI18n.apply();
globalThis.qrbReveal();
