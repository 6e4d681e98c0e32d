// Glyphs: one path in an SVG picture, on a 960-unit view box (y from -960 to 0) unless told
// otherwise, and drawn in place of every element that names one in a given attribute.
const SVG = 'http://www.w3.org/2000/svg';

export const glyph = (d, viewBox = '0 -960 960 960') => {
  const picture = document.createElementNS(SVG, 'svg');
  picture.setAttribute('viewBox', viewBox);
  picture.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', d);
  picture.append(path);
  return picture;
};

// Each holder is replaced by its glyph, which keeps the holder's classes and attributes.
export const drawGlyphs = (root, attribute, table) => {
  for (const holder of root.querySelectorAll(`[${attribute}]`)) {
    const picture = glyph(table[holder.getAttribute(attribute)]);
    for (const { name, value } of Array.from(holder.attributes)) {
      if (name !== attribute) picture.setAttribute(name, value);
    }
    holder.replaceWith(picture);
  }
};
