// The downward dropdown as a page test meets it.

// Opens the dropdown inside `scope` and presses `outside`, then opens it again and takes the
// focus from the window: whether it is open after each of these steps.
export const closingFromOutside = async (page, scope, outside) => {
  const open = () => page.evaluate((selector) => document.querySelector(`${selector} .qrb-langdd`).dataset.open === '1', scope);
  const steps = [];
  await page.click(`${scope} .qrb-langdd-btn`);
  steps.push(['opened', await open()]);
  await page.click(outside);
  steps.push(['a press outside', await open()]);
  await page.click(`${scope} .qrb-langdd-btn`);
  steps.push(['opened again', await open()]);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  steps.push(['the window lost the focus', await open()]);
  return steps;
};

// What closingFromOutside gives for a menu that closes from outside.
export const CLOSED_FROM_OUTSIDE = Object.freeze([
  ['opened', true], ['a press outside', false], ['opened again', true], ['the window lost the focus', false],
]);
