import { describe, expect, it } from 'vitest';
import { boxWidthsForGaussian, gaussianBlur } from './blur';

function lineImage(width: number, height: number, column: number) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      data[i] = data[i + 1] = data[i + 2] = x === column ? 255 : 0;
      data[i + 3] = 255;
    }
  }
  return { data, width, height };
}

describe('gaussianBlur', () => {
  it.each([
    [12, [23, 23, 25]],
    [4, [7, 7, 9]],
  ])('sigma %s uses box widths %j', (sigma, widths) => {
    expect(boxWidthsForGaussian(sigma)).toEqual(widths);
  });

  it('spreads a bright line into a symmetric bell with the requested deviation, keeping alpha', () => {
    const image = lineImage(201, 9, 100);
    gaussianBlur(image, 12);
    const row = Array.from({ length: 201 }, (_, x) => image.data[(4 * 201 + x) * 4]!);
    const total = row.reduce((a, b) => a + b, 0);
    expect(Math.abs(total - 255)).toBeLessThanOrEqual(201 * 0.5); // rounding only
    for (let d = 1; d < 60; d++) {
      expect(Math.abs(row[100 - d]! - row[100 + d]!)).toBeLessThanOrEqual(1);
      expect(row[100 + d]!).toBeLessThanOrEqual(row[100 + d - 1]!);
    }
    const variance = row.reduce((acc, v, x) => acc + v * (x - 100) ** 2, 0) / total;
    expect(Math.sqrt(variance)).toBeGreaterThan(11);
    expect(Math.sqrt(variance)).toBeLessThan(13);
    expect(row[100]).toBeLessThan(20); // the line is gone as a line
    for (let i = 3; i < image.data.length; i += 4) expect(image.data[i]).toBe(255);
  });

  it('leaves a flat image flat (edges clamp instead of darkening)', () => {
    const data = new Uint8ClampedArray(40 * 30 * 4);
    for (let i = 0; i < data.length; i += 4) data.set([15, 23, 42, 255], i);
    gaussianBlur({ data, width: 40, height: 30 }, 12);
    for (let i = 0; i < data.length; i += 4) expect([...data.slice(i, i + 4)]).toEqual([15, 23, 42, 255]);
  });
});
