// The dates of the account (renewals, the end of a free month) as the user reads them.

const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

// A date from the service: milliseconds, or an ISO text. A date without a time names a
// calendar day, which is that same day wherever the user is (not midnight in Greenwich).
const parseDate = (value) => {
  if (typeof value === 'number') return new Date(value);
  if (typeof value !== 'string') return null;
  const day = DATE_ONLY.exec(value.trim());
  if (day) return new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
  return new Date(value);
};

// The short month and the day in the language `lang`, the year only when it is not this
// year; empty for no value or an invalid date.
export const formatRenewal = (value, lang, now = new Date()) => {
  if (value === null || value === undefined || value === '') return '';
  const date = parseDate(value);
  if (!date || Number.isNaN(date.getTime())) return '';
  const options = { month: 'short', day: 'numeric' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return new Intl.DateTimeFormat(lang, options).format(date);
};
