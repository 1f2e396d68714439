// A Gaussian blur for canvases whose 2-D context ignores `filter` (WebKitGTK draws unfiltered,
// measured on 2.50). Three box passes per axis approximate a Gaussian of the given deviation.

export interface Pixels {
  data: Uint8ClampedArray;
  width: number;
  height: number;
}

/** Box widths whose three successive passes approximate a Gaussian with deviation sigma. */
export function boxWidthsForGaussian(sigma: number, passes = 3): number[] {
  const ideal = Math.sqrt((12 * sigma * sigma) / passes + 1);
  let lower = Math.floor(ideal);
  if (lower % 2 === 0) lower -= 1;
  const upper = lower + 2;
  const m = Math.round(
    (12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes) / (-4 * lower - 4),
  );
  return Array.from({ length: passes }, (_, i) => (i < m ? lower : upper));
}

function boxPass(
  src: Float32Array,
  dst: Float32Array,
  width: number,
  height: number,
  radius: number,
  horizontal: boolean,
): void {
  const lines = horizontal ? height : width;
  const length = horizontal ? width : height;
  const step = horizontal ? 4 : width * 4;
  const scale = 1 / (2 * radius + 1);
  for (let line = 0; line < lines; line++) {
    const base = horizontal ? line * width * 4 : line * 4;
    for (let channel = 0; channel < 3; channel++) {
      const at = (i: number) => src[base + Math.min(length - 1, Math.max(0, i)) * step + channel]!;
      let sum = 0;
      for (let i = -radius; i <= radius; i++) sum += at(i);
      for (let i = 0; i < length; i++) {
        dst[base + i * step + channel] = sum * scale;
        sum += at(i + radius + 1) - at(i - radius);
      }
    }
    // alpha is left as it was
    for (let i = 0; i < length; i++) dst[base + i * step + 3] = src[base + i * step + 3]!;
  }
}

/** Blurs the colour channels in place (edges clamp); alpha stays. */
export function gaussianBlur(pixels: Pixels, sigma: number): void {
  const { data, width, height } = pixels;
  let a = Float32Array.from(data);
  let b = new Float32Array(a.length);
  for (const w of boxWidthsForGaussian(sigma)) {
    const radius = (w - 1) / 2;
    boxPass(a, b, width, height, radius, true);
    [a, b] = [b, a];
    boxPass(a, b, width, height, radius, false);
    [a, b] = [b, a];
  }
  for (let i = 0; i < data.length; i++) data[i] = Math.round(a[i]!);
}

let filterSupport: boolean | undefined;

/** Whether this browser's canvas applies `filter` when drawing (probed once). */
export function canvasFilterWorks(createCanvas: () => HTMLCanvasElement): boolean {
  if (filterSupport !== undefined) return filterSupport;
  filterSupport = false;
  try {
    const canvas = createCanvas();
    canvas.width = 24;
    canvas.height = 8;
    const ctx = canvas.getContext('2d');
    if (ctx && 'filter' in ctx) {
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, 24, 8);
      ctx.fillStyle = '#fff';
      ctx.fillRect(12, 0, 12, 8);
      ctx.filter = 'blur(4px)';
      ctx.drawImage(canvas, 0, 0);
      ctx.filter = 'none';
      // left of the edge stays black unless the blur spread the white into it
      filterSupport = (ctx.getImageData(9, 4, 1, 1).data[0] ?? 0) > 8;
    }
  } catch {
    filterSupport = false;
  }
  return filterSupport;
}
