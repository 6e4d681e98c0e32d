// Drives the page bridge from a real page and reports each outcome to the test.
const bridge = window.__QRB__;
const report = (name, value) => bridge.invoke('report', { name, value });

const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error, type: typeof error }));

const run = async () => {
  // Leaving the program's pages is refused: the page keeps running.
  location.href = 'https://example.invalid/elsewhere';
  await report('opened', window.open('https://example.invalid/popup') === null);

  await report('echo', await settle(bridge.invoke('echo', { value: { list: [1, 'h\u00e9llo \u20ac'], none: null } })));
  await report('fail', await settle(bridge.invoke('fail', {})));
  await report('unknown', await settle(bridge.invoke('no_such_command')));
  await report('not-object', await settle(bridge.invoke('echo', 5)));
  await report('later', await settle(bridge.invoke('later', { n: 41 })));

  const pinged = new Promise((resolve) => {
    bridge.listen('ping', resolve).then(() => bridge.invoke('emit', { event: 'ping', payload: { n: 1 } }));
  });
  await report('ping', await pinged);

  const unlisten = await bridge.listen('twice', () => report('twice-after-unlisten', true));
  unlisten();
  await bridge.invoke('emit', { event: 'twice', payload: 2 });

  // The page policy came with the page: a script without a listed digest does not run.
  const violation = new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (event) => resolve(event.effectiveDirective), { once: true });
  });
  const inline = document.createElement('script');
  inline.textContent = 'window.inlineRan = true;';
  document.head.append(inline);
  await report('inline-script', { ran: window.inlineRan === true, violation: await violation });

  // Requests of the program's scheme from a page: decoding, completion and failures.
  const fetched = async (path) => {
    const response = await fetch(path);
    return {
      status: response.status,
      type: response.headers.get('content-type'),
      policy: response.headers.get('content-security-policy') !== null,
      text: response.status === 200 ? await response.text() : null,
    };
  };
  await report('fetch', {
    encoded: await fetched('sub%2Fdata.txt'),
    completed: (({ status, type, policy }) => ({ status, type, policy }))(await fetched('frame')),
    missing: (await fetched('missing.txt')).status,
  });

  await report('init', { lang: globalThis.QRB_UI_LANG, location: location.href });
  await bridge.invoke('await_other');
  await report('done', true);
  await bridge.window.close();
};

run().catch((error) => report('page-error', String(error)));
