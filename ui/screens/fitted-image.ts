/**
 * The web view keeps an image decoded at its own size for as long as it is shown: a screen
 * capture in the preview box held 8 MB (1920 × 1080 × 4) of the web process for a box of
 * 308 × 174 pixels. The box shows a copy cut to its own size instead; the capture itself is
 * untouched (it is what is uploaded).
 */

/** The part of a `source` picture that fills a `width` × `height` box when cropped to fill it. */
export function coverCrop(
  source: { width: number; height: number },
  width: number,
  height: number,
): { x: number; y: number; width: number; height: number } {
  const scale = Math.max(width / source.width, height / source.height);
  const w = Math.min(source.width, width / scale);
  const h = Math.min(source.height, height / scale);
  return { x: (source.width - w) / 2, y: (source.height - h) / 2, width: w, height: h };
}

/**
 * A JPEG data URL of `url` cut to fill a box of `width` × `height` device pixels, or `url`
 * itself when it is no larger than the box or the engine cannot decode it here.
 */
export async function fitImage(url: string, width: number, height: number): Promise<string> {
  if (width < 1 || height < 1) return url;
  // An image element, not createImageBitmap: WebKitGTK keeps a bitmap's full-size pixels after
  // it is closed, while an element's go with its source.
  const picture = new Image();
  picture.src = url;
  try {
    await picture.decode();
  } catch {
    return url;
  }
  try {
    const size = { width: picture.naturalWidth, height: picture.naturalHeight };
    if (size.width <= width && size.height <= height) return url;
    const canvas = document.createElement('canvas');
    canvas.width = Math.round(width);
    canvas.height = Math.round(height);
    const pen = canvas.getContext('2d');
    if (!pen) return url;
    pen.imageSmoothingQuality = 'high';
    const part = coverCrop(size, canvas.width, canvas.height);
    pen.drawImage(picture, part.x, part.y, part.width, part.height, 0, 0, canvas.width, canvas.height);
    const fitted = canvas.toDataURL('image/jpeg', 0.9);
    // The canvas's own pixels go with it; anything but a JPEG means it could not be encoded.
    canvas.width = canvas.height = 0;
    return fitted.startsWith('data:image/jpeg') ? fitted : url;
  } finally {
    picture.removeAttribute('src');
  }
}

/**
 * Cuts a copy elsewhere: a data URL, or null when it cannot (the page then cuts its own). In
 * the program, the core: it decodes the capture at a fraction of its size directly, where the
 * page would decode all of it.
 */
export type PreviewMaker = (url: string, width: number, height: number) => Promise<string | null>;

/** `fitImage`, by `maker` first where there is one. */
export async function fitImageBy(
  maker: PreviewMaker | undefined,
  url: string,
  width: number,
  height: number,
): Promise<string> {
  if (maker && width >= 1 && height >= 1) {
    const made = await maker(url, width, height).catch(() => null);
    if (typeof made === 'string' && made.startsWith('data:image/jpeg')) return made;
  }
  return fitImage(url, width, height);
}

/**
 * Shows (`show`) a copy of `url` cut to `box`, and a new one whenever the box grows past the
 * last copy. Returns the means to stop.
 */
export function keepFitted(
  url: string,
  box: HTMLElement,
  show: (shown: string) => void,
  maker?: PreviewMaker,
): () => void {
  let fittedWidth = 0;
  let busy = false;
  let stopped = false;
  const refit = () => {
    const width = Math.ceil(box.clientWidth * (devicePixelRatio || 1));
    if (busy || stopped || width <= fittedWidth) return;
    busy = true;
    fittedWidth = width;
    void fitImageBy(maker, url, width, Math.ceil((width * 9) / 16))
      .catch(() => url)
      .then((shown) => {
        busy = false;
        if (stopped) return;
        show(shown);
        refit();
      });
  };
  const watch = new ResizeObserver(refit);
  watch.observe(box);
  refit();
  return () => {
    stopped = true;
    watch.disconnect();
  };
}
